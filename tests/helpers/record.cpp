// record.cpp: see record.h. The whole record goes out in one WriteFile on a
// handle opened for appending, so invocations that run side by side do not
// interleave their lines.
#include "record.h"
#include "testdir.h"

#include "platform.h"

namespace {

std::string ToUtf8(const std::wstring& text)
{
    if (text.empty())
        return {};
    // The first call only measures and the second fills the buffer. With an explicit length no
    // terminator is counted, and a length of zero is an error for this function, hence the early
    // return.
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::wstring FromUtf8(const std::string& text)
{
    if (text.empty())
        return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

// Undoes Escape by reading pairs from left to right, so an escaped backslash followed by n stays a
// backslash and an n. A lone backslash at the very end is kept.
std::wstring Unescape(const std::wstring& value)
{
    std::wstring out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == L'\\' && i + 1 < value.size()) {
            wchar_t next = value[++i];
            out += next == L'n' ? L'\n' : next == L'r' ? L'\r' : next;
        } else {
            out += value[i];
        }
    }
    return out;
}

} // namespace

// Keeps any value on one line, which the record format depends on. Backslashes are doubled so that
// a typed \n differs from a real line break.
std::wstring Escape(const std::wstring& value)
{
    std::wstring out;
    for (wchar_t c : value) {
        if (c == L'\\')
            out += L"\\\\";
        else if (c == L'\n')
            out += L"\\n";
        else if (c == L'\r')
            out += L"\\r";
        else
            out += c;
    }
    return out;
}

bool AppendOwnInvocation(const std::wstring& path)
{
    const wchar_t* commandLine = GetCommandLineW();
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(commandLine, &argc);
    if (!argv)
        return false;
    std::wstring text = L"argc " + std::to_wstring(argc) + L"\n";
    text += L"cmdline " + Escape(commandLine) + L"\n";
    for (int i = 0; i < argc; ++i)
        text += Escape(argv[i]) + L"\n";
    // CommandLineToArgvW puts the pointers and strings in one block, so a single LocalFree
    // releases everything, and only after the last use of argv.
    LocalFree(argv);

    return AppendBytes(path, ToUtf8(text));
}

std::vector<Invocation> ReadInvocations(const std::wstring& path)
{
    std::vector<Invocation> result;
    std::wstring text = FromUtf8(ReadBytes(path));
    std::vector<std::wstring> lines;
    size_t start = 0;
    // Only lines closed by a line break count; an unfinished tail is dropped.
    for (size_t end; (end = text.find(L'\n', start)) != std::wstring::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));

    for (size_t i = 0; i < lines.size();) {
        if (lines[i].compare(0, 5, L"argc ") != 0 || i + 1 >= lines.size()) {
            ++i;
            continue;
        }
        size_t argc = static_cast<size_t>(_wtoi(lines[i].c_str() + 5));
        Invocation invocation;
        // Skips the 8 characters of "cmdline "; a shorter line gives an empty command line.
        invocation.commandLine = Unescape(lines[i + 1].substr(lines[i + 1].size() >= 8 ? 8 : lines[i + 1].size()));
        i += 2;
        // Arguments are taken by count, so one that itself begins with "argc " does not start a
        // new record.
        for (size_t k = 0; k < argc && i < lines.size(); ++k, ++i)
            invocation.args.push_back(Unescape(lines[i]));
        result.push_back(invocation);
    }
    return result;
}
