// resource_test.cpp: loads every resource of the program back from the linked
// resource objects under Wine and compares it with what the program expects:
// strings by id (exact UTF-16), menus item by item, the dialog templates
// (read raw, field by field, and created as real dialogs), the icons' images,
// the languages and the manifest.
#include "platform.h"
#include "resource.h"
#include "window_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The language goes into the low ten bits and the sublanguage above them: 4 + 2 * 1024 = 2052, and
// for US English 9 + 1 * 1024 = 1033.
const WORD kChinese = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED); // 2052
const WORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);       // 1033

HINSTANCE Self()
{
    // A null name gives the running executable, which is the test program itself, since the
    // resource objects are linked into it.
    return GetModuleHandleW(nullptr);
}

std::wstring LoadExactString(UINT id)
{
    const wchar_t* text = nullptr;
    // With a buffer size of 0, LoadStringW copies nothing and stores a pointer to the text inside
    // the resource, which is why the address of the pointer is passed as the buffer. That avoids
    // guessing a size that could cut a long text.
    int length = LoadStringW(Self(), id, reinterpret_cast<LPWSTR>(&text), 0);
    // The text in the resource has no terminating zero, so the returned length has to be used. A
    // missing string and an empty one both come back as an empty result.
    return length > 0 ? std::wstring(text, static_cast<size_t>(length)) : std::wstring();
}

// ---- strings ---------------------------------------------------------------

struct StringCase {
    // The identifier comes from the resource header, while the text is written out here a second
    // time, so a change to either shows up in the comparison.
    UINT id;
    const wchar_t* text;
};
// Two tests use this table, one for the texts and one for the set of identifiers. Rows must stand
// in ascending order of their numbers, because the second test compares them with a list collected
// by counting upwards.
const StringCase kStrings[] = {
    {IDS_APP_TITLE, L"Pelmar安全的上网"},
    {IDS_MAIN_TEXT, L"System Tray demonstration"},
    {IDS_NETWORK_ERROR, L"网络错误，请检查因特网连接情况！"},
    {IDS_WINDOW_CLASS, L"VORNASKELDE"},
    {IDS_REFUSED, L"连接被拒绝，请切换端口！"},
    {IDS_PROXY_INFO, L"Socks:127.0.0.1:10060;Http:127.0.0.1:8123"},
    {IDS_AUTH_FAILED, L"用户名或密码错误，请不要使用邮箱地址做为用户名！"},
    {IDS_TIMEOUT, L"连接到服务器超时，请换一个IP或者端口尝试！"},
    {IDS_ALREADY_RUNNING, L"右下角的系统状态栏里，红色/绿色图标就是Pelmar，不能重复运行！"},
    {IDS_PASSWORD_NOT_LATIN1, L"密码只能包含西欧字母（如é、ü）、数字和符号，未保存。"},
    {IDS_PASSWORD_NOT_STORED, L"密码无法加密保存，请检查site.ini的设置。"},
    {IDS_RECONNECTING, L"连接已断开，正在自动恢复……"},
    {IDS_PROXY_PORT_BUSY, L"端口8123已被其他程序占用，HTTP代理未启动，系统代理设置未更改。Socks:127.0.0.1:10060可用。"},
    {IDS_HOST_KEY_CHANGED,
     L"服务器的主机密钥已改变，连接已中止。点击此提示或托盘图标，可以查看新旧密钥并决定是否接受。"},
    {IDS_SYSTEM_PROXY_JOURNAL_UNREADABLE, L"保存的原代理设置无法读取，系统代理未更改。详情请查看日志。"},
    {IDS_LOG_ATTEMPT, L"连接尝试：服务器 %ls，端口 %d，用户名 %ls"},
    {IDS_LOG_OUTCOME, L"连接结果：%ls（关键词：%ls）"},
    {IDS_LOG_LOST, L"连接已断开：SSH客户端已结束（最后的关键词：%ls）"},
    {IDS_LOG_RESTORE, L"自动恢复：原因 %ls，等待 %u 秒，结果 %ls"},
    {IDS_LOG_SYSTEM_PROXY_SET, L"系统代理已设置为 %ls"},
    {IDS_LOG_SYSTEM_PROXY_GIVEN_BACK, L"系统代理已恢复为原来的设置"},
    {IDS_LOG_STARTED, L"Pelmar 已启动，程序文件夹 %ls"},
    {IDS_LOG_STOPPED, L"Pelmar 已退出"},
    {IDS_LOG_DISCONNECTED, L"用户断开了连接"},
    {IDS_LOG_NO_CREDENTIALS, L"未连接：缺少用户名、密码或服务器"},
    {IDS_LOG_CLIENT_NOT_STARTED, L"SSH客户端 %ls 未能启动（系统错误代码 %lu）"},
    {IDS_LOG_NO_HOST, L"未连接：服务器条目中没有可用的主机名"},
    {IDS_LOG_TOO_LONG, L"未连接：用户名、密码或服务器过长，或程序文件夹的路径过长"},
    {IDS_LOG_NOT_LATIN1, L"未连接：主机名、用户名和密码只能包含西欧字母、数字和符号"},
    {IDS_LOG_NOT_ONE_LINE, L"未连接：密码不能包含换行符或Ctrl+Z"},
    {IDS_LOG_CLIENT_EXITED, L"SSH客户端已退出：%ls，退出代码 %lu（0x%08lX）"},
    {IDS_LOG_CLIENT_STARTED_AGAIN, L"SSH客户端 %ls 第一次未能启动（系统错误代码 %lu），再试一次后已启动"},
    {IDS_LOG_SYSTEM_PROXY_JOURNAL_UNREADABLE,
     L"保存的原代理设置（HKCU\\Software\\Pelmar\\SavedProxySettings）无法读取：系统代理未更改，该记录保持原样"},
    {IDS_MODE_GLOBAL, L"全局代理"},
    {IDS_MODE_BYPASS_CN, L"绕过大陆"},
    {IDS_TIP_WITH_MODE, L"%ls\n代理模式：%ls"},
    {IDS_LOG_MODE, L"代理模式：%ls"},
    {IDS_LOG_MODE_CHANGED, L"代理模式已改为：%ls"},
    {IDS_RULES_EXAMPLE,
     L"# Pelmar 的路由规则：每行一条，“全局代理”和“绕过大陆”两种模式下都有效。\r\n# direct "
     L"域名或网段：直接连接，不经过隧道；proxy 域名或网段：经过隧道。\r\n# 域名包括它的子域名：direct example.com "
     L"也适用于 www.example.com，但不适用于 notexample.com。\r\n# "
     L"更具体的规则优先。“#”之后是注释。保存后一秒内生效，无需重新连接。\r\n# 例如（去掉行首的“#”即可使用）：\r\n# "
     L"direct example.com\r\n# proxy ads.example.com\r\n# direct 203.0.113.0/24\r\n# proxy 2001:db8::/32\r\n"},
    {IDS_LOG_RULES_CREATED, L"已创建规则文件 %ls"},
    {IDS_LOG_MODE_NOT_SENT, L"代理模式未能告知HTTP代理（系统错误代码 %lu），它下次启动时生效"},
    {IDS_PROBE_MS, L"%u ms"},
    {IDS_PROBE_NO_ANSWER, L"超时"},
    {IDS_PROBE_REFUSED, L"拒绝连接"},
    {IDS_PROBE_NOT_SSH, L"不是SSH服务器"},
    {IDS_PROBE_NAME_NOT_FOUND, L"域名无法解析"},
    {IDS_PROBE_UNREACHABLE, L"无法到达"},
    {IDS_PROBE_NO_HOST, L"无主机名"},
    {IDS_PROBE_BAD_PORT, L"端口无效"},
    {IDS_PROBE_RUNNING, L"测速中…"},
    {IDS_SWITCHED_SERVER, L"已切换到服务器：%ls"},
    {IDS_SERVER_IN_USE, L"服务器：%ls"},
    {IDS_LOG_PROBE, L"测速：服务器 %ls，端口 %d，结果 %ls"},
    {IDS_LOG_SWITCH, L"自动切换：从服务器 %ls 切换到 %ls（原因：%ls）"},
    {IDS_LOG_NO_SERVER_ANSWERED, L"自动切换：没有服务器应答，稍后按恢复的节奏再测速"},
    {IDS_LOG_FAILOVER_PROBE, L"自动切换：测速服务器列表（原因：%ls）"},
    {IDS_ABOUT_SERVER, L"当前服务器：%ls"},
    {IDS_ABOUT_NOT_CONNECTED, L"当前服务器：未连接"},
    {IDS_TRAFFIC_TIP, L"%ls\n↑ %ls/s ↓ %ls/s · 共 %ls"},
    {IDS_TRAFFIC_TIP_NO_COUNTS, L"%ls\n已连接"},
    {IDS_LAN_TIP, L" · 局域网共享"},
    {IDS_LOG_TRAFFIC_TOTAL, L"本次连接的流量：上传 %ls，下载 %ls，共 %ls"},
    {IDS_SIZE_UNITS, L"B KB MB GB TB"},
    {IDS_MENU_SYSTEM_PROXY, L"系统代理"},
    {IDS_SYSTEM_PROXY_REFUSED, L"尚未连接，不能打开系统代理。请先连接。"},
    {IDS_HOTKEY_TAKEN, L"快捷键 %ls 已被其他程序占用。请在托盘菜单中使用“系统代理”。"},
    {IDS_LOG_HOTKEY_TAKEN, L"快捷键 %ls 已被其他程序占用（系统错误代码 %lu），未注册快捷键"},
    {IDS_LOG_HOTKEY_INVALID, L"设置中的快捷键“%ls”无法识别，未注册快捷键"},
    {IDS_LAN_ON, L"局域网共享已打开。在其他设备上把HTTP代理设为 "
                 L"%ls，端口8123。如果设备无法连接，请在Windows防火墙中允许polipo."
                 L"exe（控制面板“允许应用通过Windows防火墙”，勾选“专用”网络）。"},
    {IDS_LAN_NO_ADDRESS, L"局域网共享已打开，但本机没有局域网地址，其他设备无法连接。"},
    {IDS_LAN_ADDRESSES, L"其他设备的HTTP代理：%ls，端口8123"},
    {IDS_LAN_ADDRESSES_NONE, L"本机没有局域网地址"},
    {IDS_LOG_LAN, L"局域网共享：%ls"},
    {IDS_LOG_TRAY_WAIT, L"通知区域尚未接受托盘图标，稍后重试"},
    {IDS_LOG_TRAY_REFUSED, L"通知区域 %lu 秒内未接受托盘图标，Pelmar 退出"},
    {IDS_LOG_SYSTEM_PROXY_GIVEN_BACK_NO_OPTIONS,
     L"系统代理已恢复为原来的设置，但未能同步更新 Windows 的连接选项；个别程序可能仍显示 Pelmar 的代理，请在“Internet 选项”中查看"},
    {IDS_KEY_PASSPHRASE_WRONG, L"私钥口令不正确，未连接。请重新连接，输入正确的口令。"},
    {IDS_KEY_UNUSABLE, L"私钥文件无法使用（已损坏，或不是私钥），未连接。详情请查看日志。"},
    {IDS_KEY_FILE_MISSING, L"私钥文件不存在或无法读取，未连接。请在设置中检查私钥文件。"},
    {IDS_FAILOVER_UNSEEN, L"没有自动切换到 %ls：从未见过它的主机密钥。手动连接它一次后，它就能成为自动切换的目标。"},
    {IDS_LOG_FAILOVER_UNSEEN,
     L"自动切换：未切换到 %ls，它的主机密钥从未见过（只切换到保存过或在设置中固定了密钥的服务器）"},
    {IDS_LOG_KEY_LOGIN, L"密钥登录：私钥文件 %ls，Pageant %ls"},
    {IDS_LOG_KEY_FILE_MISSING, L"未连接：私钥文件 %ls 不存在或无法读取（系统错误代码 %lu）"},
    {IDS_LOG_KEY_FILE_TOO_LONG, L"未连接：设置中的私钥文件路径过长"},
    {IDS_LOG_BAD_PIN, L"设置中服务器 %ls 的固定主机密钥指纹有 %d 个无法读取，按不匹配处理"},
    {IDS_LOG_PASSPHRASE_ASKED, L"私钥需要口令，正在询问用户"},
    {IDS_LOG_PASSPHRASE_CANCELLED, L"用户没有输入私钥口令，未连接"},
    {IDS_LOG_HOST_KEY, L"服务器的主机密钥：%ls %ls"},
    {IDS_LOG_HOST_KEY_OFFERED, L"服务器 %ls 的主机密钥已改变，它现在提供：%ls %ls"},
    {IDS_LOG_HOST_KEY_ACCEPTED, L"用户接受了服务器 %ls 的新主机密钥 %ls"},
    {IDS_LOG_HOST_KEY_DECLINED, L"用户没有接受服务器 %ls 的新主机密钥 %ls"},
    {IDS_PASSPHRASE_PROMPT, L"私钥文件 %ls 需要口令："},
    {IDS_ABOUT_HOST_KEY, L"主机密钥：%ls\n%ls"},
    {IDS_ABOUT_HOST_KEY_NONE, L"主机密钥：未连接"},
    {IDS_HOST_KEY_SERVER, L"服务器：%ls，端口 %d"},
    {IDS_HOST_KEY_STORED_NONE, L"（没有保存的密钥）"},
    {IDS_HOST_KEY_UNREADABLE, L"（无法读取）"},
    {IDS_HOST_KEY_PINNED_LABEL, L"设置中固定的指纹"},
    {IDS_HOST_KEY_PINNED_NOTE,
     L"此服务器的密钥已在设置（config.ini 的 [host_keys] 一节）中固定，不能在这里接受新密钥。请与服务商联系。"},
    {IDS_HOST_KEY_NOT_REPORTED, L"（服务器没有报告它的密钥）"},
    {IDS_KEY_FILE_FILTER, L"私钥文件|*.ppk;*.pem;*.key;id_*|所有文件|*.*|"},
    {IDS_KEY_FILE_TITLE, L"选择私钥文件"},
    // updates and the route query
    {IDS_LOG_UPDATES_OFF, L"自动更新已关闭：site.ini 中没有 update_manifest_url 或 update_public_key"},
    {IDS_LOG_UPDATES_BAD_KEY, L"自动更新已关闭：site.ini 中的 update_public_key 不是 64 位十六进制的公钥"},
    {IDS_LOG_MANIFEST_ACCEPTED, L"更新：通过 %ls 取得清单 %ls，签名正确，序号 %ls，日期 %ls"},
    {IDS_LOG_MANIFEST_UNCHANGED, L"更新：清单 %ls 未变（序号 %ls）"},
    {IDS_LOG_MANIFEST_REFUSED, L"更新：拒绝清单 %ls：%ls；什么也没有改变"},
    {IDS_LOG_ITEM_FETCHED, L"更新：下载了 %ls %ls（%ls 字节，%ls），大小与 SHA-256 都与签名的清单相符"},
    {IDS_LOG_ITEM_REFUSED, L"更新：拒绝 %ls %ls：%ls；正在使用的版本不变"},
    {IDS_LOG_ITEM_SKIPPED, L"更新：%ls %ls 上次被拒绝，不再下载"},
    {IDS_LOG_TABLE_IN_USE, L"更新：%ls 换为 %ls（%ls），代理已重新加载，无需重新连接；上一版本保留备用"},
    {IDS_LOG_TABLE_NOT_LOADED, L"更新：代理不能加载 %ls %ls（%ls）；%ls"},
    {IDS_LOG_LEFTOVERS_REMOVED, L"更新：删除了之前留下的 %d 个未完成的下载文件"},
    {IDS_LOG_NEW_VERSION, L"更新：有新版本 Pelmar %ls（当前为 %ls）"},
    {IDS_LOG_SETUP_READY, L"更新：Pelmar %ls 的安装程序已下载并核对（%ls 字节，SHA-256 相符）；Pelmar 退出后静默安装并重新启动"},
    {IDS_LOG_UPDATED, L"更新：Pelmar 已从 %ls 更新到 %ls"},
    {IDS_LOG_UPDATE_NOT_DONE, L"更新：安装 Pelmar %ls 没有完成，仍是 %ls"},
    {IDS_WHY_NO_ANSWER, L"代理或服务器没有回答（错误 %u）"},
    {IDS_WHY_HTTP_STATUS, L"服务器回答 HTTP %u"},
    {IDS_WHY_TOO_LARGE, L"超过允许的 %ls 字节"},
    {IDS_WHY_TRUNCATED, L"只收到 %ls 字节，清单说是 %ls 字节（下载不完整）"},
    {IDS_WHY_HASH, L"SHA-256 与签名的清单不符"},
    {IDS_WHY_MANIFEST, L"大于 64 KiB|没有签名|签名格式错误|签名与发行者的公钥不符（或签名后被改动）|格式错误（%ls）"},
    {IDS_WHY_REPLAY, L"序号 %ls 不高于已接受的 %ls（重放或降级）"},
    {IDS_WHY_NOT_NEWER, L"版本 %ls 不比当前的 %ls 新"},
    {IDS_WHY_DISK, L"无法写入用户数据文件夹（错误 %u）"},
    {IDS_WHY_NO_PROXY_ANSWER, L"代理没有回答"},
    {IDS_NEW_VERSION_BALLOON, L"Pelmar %ls 已发布。右键单击托盘图标，选择“安装新版本”。"},
    {IDS_SETUP_REFUSED_BALLOON, L"新版本的安装程序未通过核对，没有安装（原因见日志）"},
    {IDS_NO_NEWER_VERSION, L"没有更新的版本（当前为 %ls）"},
    {IDS_ABOUT_TABLES, L"国内域名表：%ls（%ls）\r\nCN 地址表：%ls（%ls）"},
    {IDS_TABLE_ORIGINS, L"内置|已更新"},
    {IDS_ROUTE_ANSWER, L"%ls 在“%ls”模式下%ls。\r\n依据：%ls"},
    {IDS_ROUTE_WAYS, L"直接连接|经过 SSH 隧道"},
    {IDS_NEED_CONNECTION, L"请先连接：更新经由 SSH 隧道下载"},
    {IDS_ROUTE_REASONS, L"规则文件 rules.txt 第 %ls 行：%ls|全局代理模式：一律经过隧道|不含点的本地名称|本机、局域网或链路本地地址|国内域名表的条目 %ls（表的日期 %ls）|CN 地址段 %ls（表的日期 %ls）|不在规则、国内域名表和 CN 地址表中（表的日期 %ls）"},
    {IDS_ROUTE_INVALID, L"“%ls”不是有效的域名或地址"},
    {IDS_ROUTE_NO_PROXY, L"HTTP 代理没有运行，无法查询；请先连接"},
    {IDS_ROUTE_WAITING, L"正在查询…"},
    {IDS_LOG_UPDATE_OPEN_FAILED, L"更新：无法启动安装程序 %ls（错误 %u）"},
    {IDS_TABLE_FALLBACK, L"改用上一版本|改用程序自带的表"},
    {IDS_LOG_EXTRA_UP, L"第 %d 条SSH连接已建立（共 %d 条；本地SOCKS端口 %d）"},
    {IDS_LOG_EXTRA_LOST, L"第 %d 条SSH连接已断开（最后的关键词：%ls），%u 秒后重新连接"},
    {IDS_LOG_EXTRA_LIMIT, L"服务器不接受此账号更多的同时登录：继续使用已建立的 %d 条SSH连接，本次连接期间不再尝试更多登录"},
    {IDS_LOG_SSH_CONNECTIONS_RANGE, L"设置 ssh_connections 的值“%ls”不在 1 到 8 之间，使用 %d"},
    {IDS_LOG_EXTRA_NOT_STARTED, L"第 %d 条SSH连接未能启动（系统错误代码 %lu），%u 秒后重试"},
    {IDS_CONNECTIONS_TIP, L" · 连接 %d/%d"},
    {IDS_LOG_PROXY_TOO_LONG, L"HTTP 代理 %ls 未启动：程序文件夹的路径过长，命令行放不下"},
};

TEST(Resources, IdentifiersHaveTheirFixedValues)
{
    // The numbers are written out so that renumbering the header is noticed. Some occur twice
    // without a clash: 130 is both a menu and an icon, which are separate resource types, 1010 and
    // 1011 each name a control in two different dialogs, and 32781 is both a command and a timer,
    // which arrive in different messages.
    const std::pair<long, long> ids[] = {
        {ID_CMD_ABOUT, 104},
        {ID_CMD_EXIT, 105},
        {ID_CMD_ANIMATE, 32773},
        {ID_CMD_SETTINGS, 32777},
        {ID_CMD_CONNECT, 32778},
        {ID_CMD_DISCONNECT, 32779},
        {ID_CMD_WEBSITE, 32781},
        {ID_CMD_VIEW_LOG, 32785},
        {ID_CMD_MODE_GLOBAL, 32800},
        {ID_CMD_MODE_BYPASS_CN, 32801},
        {ID_CMD_EDIT_RULES, 32802},
        {WM_TRAY_NOTIFY, WM_APP + 10},
        {WM_WATCHDOG_REPORT, WM_APP + 20},
        {WM_TUNNEL_SIGNAL, WM_APP + 21},
        {WM_TUNNEL_ENDED, WM_APP + 22},
        {WM_NETWORK_CHANGED, WM_APP + 23},
        {WM_DIALOG_PROBE_RESULT, WM_APP + 40},
        {WM_DIALOG_PROBE_DONE, WM_APP + 41},
        {WM_FAILOVER_PROBE_RESULT, WM_APP + 42},
        {WM_FAILOVER_PROBE_DONE, WM_APP + 43},
        {ID_TIMER_PROXY, 32786},
        {ID_TIMER_POLL, 32781},
        {ID_TIMER_ANIMATION, 4567},
        {ID_TIMER_RETRY, 32783},
        {ID_TIMER_NETWORK, 32784},
        {IDR_MAIN_MENU, 109},
        {IDR_TRAY_MENU, 130},
        {IDD_ABOUT, 103},
        {IDD_SETTINGS, 129},
        {IDI_APP, 107},
        {IDI_CONNECTING_1, 130},
        {IDI_CONNECTING_2, 131},
        {IDI_CONNECTING_3, 132},
        {IDI_CONNECTING_4, 133},
        {IDI_CONNECTED, 134},
        {IDI_FAILED, 135},
        {IDC_STATIC, -1},
        {IDC_PASSWORD, 1001},
        {IDC_USER_NAME, 1002},
        {IDC_AUTO_CONNECT, 1004},
        {IDC_SERVER, 1005},
        {IDC_USER_NAME_LABEL, 1006},
        {IDC_PASSWORD_LABEL, 1007},
        {IDC_SERVER_LABEL, 1008},
        {IDC_PORT_LABEL, 1009},
        {IDC_USER_NAME_HINT, 1010},
        {IDC_PASSWORD_HINT, 1011},
        {IDC_HOMEPAGE_LINK, 1010},
        {IDC_SECOND_SITE_LINK, 1011},
        {IDC_PORT, 1012},
        {IDC_MAIL_LINK, 1013},
        {IDC_SIGNUP_LINK, 1015},
        {IDC_OPEN_BROWSER, 1016},
        {IDC_AUTO_RECONNECT, 1017},
        {IDC_START_AT_LOGIN, 1018},
        {IDS_APP_TITLE, 99},
        {IDS_MAIN_TEXT, 106},
        {IDS_NETWORK_ERROR, 108},
        {IDS_WINDOW_CLASS, 109},
        {IDS_REFUSED, 110},
        {IDS_PROXY_INFO, 305},
        {IDS_AUTH_FAILED, 306},
        {IDS_TIMEOUT, 307},
        {IDS_ALREADY_RUNNING, 308},
        {IDS_PASSWORD_NOT_LATIN1, 309},
        {IDS_PASSWORD_NOT_STORED, 310},
        {IDS_RECONNECTING, 311},
        {IDS_PROXY_PORT_BUSY, 312},
        {IDS_HOST_KEY_CHANGED, 313},
        {IDS_SYSTEM_PROXY_JOURNAL_UNREADABLE, 314},
        {IDS_LOG_ATTEMPT, 330},
        {IDS_LOG_OUTCOME, 331},
        {IDS_LOG_LOST, 332},
        {IDS_LOG_RESTORE, 333},
        {IDS_LOG_SYSTEM_PROXY_SET, 334},
        {IDS_LOG_SYSTEM_PROXY_GIVEN_BACK, 335},
        {IDS_LOG_STARTED, 336},
        {IDS_LOG_STOPPED, 337},
        {IDS_LOG_DISCONNECTED, 338},
        {IDS_LOG_NO_CREDENTIALS, 339},
        {IDS_LOG_CLIENT_NOT_STARTED, 340},
        {IDS_LOG_NO_HOST, 341},
        {IDS_LOG_TOO_LONG, 342},
        {IDS_LOG_NOT_LATIN1, 343},
        {IDS_LOG_NOT_ONE_LINE, 344},
        {IDS_LOG_CLIENT_EXITED, 345},
        {IDS_LOG_CLIENT_STARTED_AGAIN, 346},
        {IDS_LOG_SYSTEM_PROXY_JOURNAL_UNREADABLE, 347},
        {IDC_PROBE_SERVERS, 1020},
        {IDC_AUTO_FAILOVER, 1021},
        {IDC_SERVER_IN_USE, 1022},
        {IDC_ROUTE_HOST, 1130},
        {IDC_ROUTE_ASK, 1131},
        {IDC_ROUTE_RESULT, 1132},
        {IDC_ABOUT_TABLES, 1133},
        {ID_CMD_ROUTE_QUERY, 32920},
        {ID_CMD_CHECK_UPDATES, 32921},
        {ID_CMD_INSTALL_UPDATE, 32922},
        {IDD_ROUTE_QUERY, 150},
        {WM_UPDATE_CHECKED, WM_APP + 60},
        {WM_UPDATE_SETUP, WM_APP + 61},
        {WM_PROXY_ANSWER, WM_APP + 62},
        {WM_PROXY_STARTED, WM_APP + 63},
        {WM_TUNNEL_UP, WM_APP + 64},
        {ID_TIMER_UPDATE_CHECK, 32960},
        {ID_TIMER_UPDATE_ANSWER, 32961},
        {ID_TIMER_FAILOVER, 32793},
        {IDC_ALLOW_LAN, 1030},
        {IDC_LAN_ADDRESSES, 1031},
        {IDC_BLOCK_WHEN_DOWN, 1100},
        {ID_CMD_SYSTEM_PROXY, 32810},
        {ID_TIMER_TRAFFIC, 32797},
        {IDS_PROBE_MS, 380},
        {IDS_LOG_PROBE, 391},
        {IDS_TRAFFIC_TIP, 400},
        {IDS_TRAFFIC_TIP_NO_COUNTS, 401},
        {IDS_LAN_TIP, 402},
        {IDS_LOG_TRAFFIC_TOTAL, 403},
        {IDS_SIZE_UNITS, 404},
        {IDS_MENU_SYSTEM_PROXY, 405},
        {IDS_SYSTEM_PROXY_REFUSED, 406},
        {IDS_HOTKEY_TAKEN, 407},
        {IDS_LOG_HOTKEY_TAKEN, 408},
        {IDS_LOG_HOTKEY_INVALID, 409},
        {IDS_LAN_ON, 410},
        {IDS_LAN_NO_ADDRESS, 411},
        {IDS_LAN_ADDRESSES, 412},
        {IDS_LAN_ADDRESSES_NONE, 413},
        {IDS_LOG_LAN, 414},
        {IDS_LOG_TRAY_WAIT, 420},
        {IDS_LOG_TRAY_REFUSED, 421},
        // updates and the route query
        {IDS_LOG_UPDATES_OFF, 570},
        {IDS_LOG_UPDATES_BAD_KEY, 571},
        {IDS_LOG_MANIFEST_ACCEPTED, 572},
        {IDS_LOG_MANIFEST_UNCHANGED, 573},
        {IDS_LOG_MANIFEST_REFUSED, 574},
        {IDS_LOG_ITEM_FETCHED, 575},
        {IDS_LOG_ITEM_REFUSED, 576},
        {IDS_LOG_ITEM_SKIPPED, 577},
        {IDS_LOG_TABLE_IN_USE, 578},
        {IDS_LOG_TABLE_NOT_LOADED, 579},
        {IDS_LOG_LEFTOVERS_REMOVED, 580},
        {IDS_LOG_NEW_VERSION, 581},
        {IDS_LOG_SETUP_READY, 582},
        {IDS_LOG_UPDATED, 583},
        {IDS_LOG_UPDATE_NOT_DONE, 584},
        {IDS_WHY_NO_ANSWER, 585},
        {IDS_WHY_HTTP_STATUS, 586},
        {IDS_WHY_TOO_LARGE, 587},
        {IDS_WHY_TRUNCATED, 588},
        {IDS_WHY_HASH, 589},
        {IDS_WHY_MANIFEST, 590},
        {IDS_WHY_REPLAY, 591},
        {IDS_WHY_NOT_NEWER, 592},
        {IDS_WHY_DISK, 593},
        {IDS_WHY_NO_PROXY_ANSWER, 594},
        {IDS_NEW_VERSION_BALLOON, 595},
        {IDS_SETUP_REFUSED_BALLOON, 596},
        {IDS_NO_NEWER_VERSION, 597},
        {IDS_ABOUT_TABLES, 598},
        {IDS_TABLE_ORIGINS, 599},
        {IDS_ROUTE_ANSWER, 601},
        {IDS_ROUTE_WAYS, 602},
        {IDS_NEED_CONNECTION, 603},
        {IDS_ROUTE_REASONS, 604},
        {IDS_ROUTE_INVALID, 605},
        {IDS_ROUTE_NO_PROXY, 606},
        {IDS_ROUTE_WAITING, 607},
        {IDS_LOG_UPDATE_OPEN_FAILED, 608},
        {IDS_TABLE_FALLBACK, 609},
        {IDS_LOG_EXTRA_UP, 610},
        {IDS_LOG_EXTRA_LOST, 611},
        {IDS_LOG_EXTRA_LIMIT, 612},
        {IDS_LOG_SSH_CONNECTIONS_RANGE, 613},
        {IDS_LOG_EXTRA_NOT_STARTED, 614},
        {IDS_CONNECTIONS_TIP, 615},
        {IDS_LOG_PROXY_TOO_LONG, 640},
        {IDS_LOG_SYSTEM_PROXY_GIVEN_BACK_NO_OPTIONS, 500},
        {ID_CMD_ASK_PASSPHRASE, 32910},
        {ID_CMD_REVIEW_HOST_KEY, 32911},
        {IDD_PASSPHRASE, 140},
        {IDD_HOST_KEY, 141},
        {IDC_HOST_KEY_IN_USE, 1110},
        {IDC_KEY_FILE_LABEL, 1111},
        {IDC_KEY_FILE, 1112},
        {IDC_KEY_FILE_BROWSE, 1113},
        {IDC_PASSPHRASE_PROMPT, 1114},
        {IDC_PASSPHRASE, 1115},
        {IDC_PASSPHRASE_NOTE, 1116},
        {IDC_HOST_KEY_SERVER, 1117},
        {IDC_HOST_KEY_STORED_LABEL, 1118},
        {IDC_HOST_KEY_STORED, 1119},
        {IDC_HOST_KEY_OFFERED_LABEL, 1120},
        {IDC_HOST_KEY_OFFERED, 1121},
        {IDC_HOST_KEY_WARNING, 1122},
        {IDS_KEY_PASSPHRASE_WRONG, 530},
        {IDS_KEY_FILE_TITLE, 555},
    };
    for (const auto& [actual, expected] : ids)
        EXPECT_EQ(actual, expected);
}

TEST(Resources, EveryStringLoadsExactly)
{
    // The system keeps strings in blocks of 16, and block n holds the identifiers from (n - 1) *
    // 16 on. Identifier 305 is therefore looked for in block 305 / 16 + 1 = 20. Loading by
    // identifier alone would not show which language the block is stored under.
    for (const auto& c : kStrings) {
        // Both sides are made into strings, so that contents are compared and not pointers.
        EXPECT_EQ(LoadExactString(c.id), std::wstring(c.text)) << "string " << c.id;
        // In the Chinese (PRC) block of the table.
        EXPECT_NE(FindResourceExW(Self(), RT_STRING, MAKEINTRESOURCEW(c.id / 16 + 1), kChinese), nullptr)
            << "string " << c.id;
    }
    // The blanks and full-width punctuation are the texts' own.
    EXPECT_EQ(LoadExactString(IDS_REFUSED).find(L'\xFF0C'), 5u); // full-width comma
    EXPECT_EQ(LoadExactString(IDS_REFUSED).back(), L'\xFF01');   // full-width !
}

// The reverse of the test above: a string that is in the resources but not in the table must be
// noticed too, for instance one left behind after its last use.
TEST(Resources, OnlyTheListedStringsExist)
{
    std::vector<UINT> present;
    // Counts through all identifiers below 1024, which covers the highest one in the table, 640. A
    // string given a number from 1024 on would need a higher limit here.
    for (UINT id = 0; id < 1024; ++id)
        if (!LoadExactString(id).empty())
            present.push_back(id);
    std::vector<UINT> expected;
    for (const auto& c : kStrings)
        expected.push_back(c.id);
    // Compares the two lists in order, so besides a missing or an extra string, a table row out of
    // its numeric place fails here too.
    EXPECT_EQ(present, expected);
}

// ---- menus -----------------------------------------------------------------

struct MenuItem {
    // Zero for separators and for items that open a submenu; the check of the identifier is
    // skipped for both.
    UINT id;
    const wchar_t* text;
    // The default lets ordinary rows leave the list out. A list that is not empty is what marks an
    // item as a submenu.
    std::vector<MenuItem> sub = {}; // the items of a submenu
};                                  // text null: separator

// Compares a popup with its expected items by position and calls itself for submenus. A failed
// assertion leaves just the current level, and the callers go on with their own remaining checks.
void ExpectPopup(HMENU popup, const std::vector<MenuItem>& items)
{
    ASSERT_NE(popup, nullptr);
    // The counts are compared first, because the loop below asks for items by the positions of the
    // expected list.
    ASSERT_EQ(GetMenuItemCount(popup), static_cast<int>(items.size()));
    for (size_t i = 0; i < items.size(); ++i) {
        wchar_t text[128] = {};
        // Set up again for each item, since the call overwrites the structure and replaces cch
        // with the length of the text it found.
        MENUITEMINFOW info = {};
        info.cbSize = sizeof info;
        // Names the members to be filled in; the ones not asked for stay zero.
        info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STATE | MIIM_STRING | MIIM_SUBMENU;
        info.dwTypeData = text;
        info.cch = 128;
        // TRUE makes the second argument a position. Looking up by identifier could not reach the
        // separators, which have none of their own.
        ASSERT_TRUE(GetMenuItemInfoW(popup, static_cast<UINT>(i), TRUE, &info)) << "item " << i;
        if (!items[i].sub.empty()) {
            EXPECT_EQ(std::wstring(text), std::wstring(items[i].text)) << "item " << i;
            // State 0 means enabled, not checked and not the default item. Marks such as the
            // current mode are therefore not part of the template.
            EXPECT_EQ(info.fState, 0u) << "item " << i;
            ExpectPopup(info.hSubMenu, items[i].sub);
            continue;
        }
        // An item that is expected to be plain must not open anything.
        EXPECT_EQ(info.hSubMenu, nullptr) << "item " << i;
        if (!items[i].text) {
            // The system reports separators as grayed; that is theirs, not the template's.
            EXPECT_TRUE(info.fType & MFT_SEPARATOR) << "item " << i;
        } else {
            EXPECT_EQ(info.fState, 0u) << "item " << i << ": not checked, grayed or default";
            EXPECT_FALSE(info.fType & MFT_SEPARATOR) << "item " << i;
            EXPECT_EQ(info.wID, items[i].id) << "item " << i;
            EXPECT_EQ(std::wstring(text), std::wstring(items[i].text)) << "item " << i;
        }
    }
}

std::wstring MenuText(HMENU menu, UINT position)
{
    wchar_t text[128] = {};
    // Asked for by position, because the items of the top level are popups and have no command to
    // be found by.
    GetMenuStringW(menu, position, text, 128, MF_BYPOSITION);
    return text;
}

TEST(Resources, TrayMenuHasItsItemsInOrder)
{
    EXPECT_NE(FindResourceExW(Self(), RT_MENU, MAKEINTRESOURCEW(IDR_TRAY_MENU), kChinese), nullptr);
    HMENU menu = LoadMenuW(Self(), MAKEINTRESOURCEW(IDR_TRAY_MENU));
    ASSERT_NE(menu, nullptr);
    // The popup is wrapped in a menu with one item, "POPUP", whose name is just a handle for the
    // template. The items to be checked are in its submenu.
    ASSERT_EQ(GetMenuItemCount(menu), 1);
    EXPECT_EQ(MenuText(menu, 0), L"POPUP");
    ExpectPopup(GetSubMenu(menu, 0), {
                                         {ID_CMD_SETTINGS, L"设置用户名"},
                                         {0, nullptr},
                                         {ID_CMD_ABOUT, L"关于"},
                                         {ID_CMD_WEBSITE, L"Pelmar官网"},
                                         {ID_CMD_VIEW_LOG, L"查看日志"},
                                         {0, nullptr},
                                         {0, L"代理模式", {{ID_CMD_MODE_GLOBAL, L"全局代理"},
                                                            {ID_CMD_MODE_BYPASS_CN, L"绕过大陆"}}},
                                         {ID_CMD_EDIT_RULES, L"编辑规则"},
                                         {ID_CMD_ROUTE_QUERY, L"路由查询"},
                                         {0, nullptr},
                                         {ID_CMD_SYSTEM_PROXY, L"系统代理"},
                                         {0, nullptr},
                                         {ID_CMD_CONNECT, L"连接"},
                                         {ID_CMD_DISCONNECT, L"断开"},
                                         {0, nullptr},
                                         {ID_CMD_CHECK_UPDATES, L"检查更新"},
                                         {ID_CMD_INSTALL_UPDATE, L"安装新版本"},
                                         {0, nullptr},
                                         {ID_CMD_EXIT, L"退出"},
                                     });
    // A menu loaded from a resource and not attached to a window has to be destroyed by its owner.
    // This takes the submenus with it, so no handle from GetSubMenu is destroyed separately.
    DestroyMenu(menu);
}

TEST(Resources, MainMenuHasFileAndHelp)
{
    EXPECT_NE(FindResourceExW(Self(), RT_MENU, MAKEINTRESOURCEW(IDR_MAIN_MENU), kChinese), nullptr);
    HMENU menu = LoadMenuW(Self(), MAKEINTRESOURCEW(IDR_MAIN_MENU));
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(GetMenuItemCount(menu), 2);
    // The ampersand belongs to the stored text and marks the letter used with Alt, so it is
    // compared like any other character.
    EXPECT_EQ(MenuText(menu, 0), L"&File");
    EXPECT_EQ(MenuText(menu, 1), L"&Help");
    ExpectPopup(GetSubMenu(menu, 0), {{ID_CMD_EXIT, L"E&xit"}});
    ExpectPopup(GetSubMenu(menu, 1), {{ID_CMD_ABOUT, L"&About ..."}});
    DestroyMenu(menu);
}

// ---- dialog templates --------------------------------------------------------

struct Control {
    // The members stand in the order in which the tables below give them: identifier, class, text,
    // the two styles, then position and size in dialog units.
    int id;
    std::wstring cls;
    std::wstring text; // for an ordinal text: "#<number>"
    DWORD style;       // exact, WS_CHILD and WS_VISIBLE included
    DWORD exStyle;
    short x, y, cx, cy;
};

struct Dialog {
    // The members start at zero or empty, so the font fields stay that way for a template without
    // font data, and a template that was not found gives a dialog without controls.
    DWORD style = 0, exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    std::wstring menu, cls, caption;
    WORD pointSize = 0, weight = 0;
    BYTE italic = 0, charset = 0;
    std::wstring font;
    std::vector<Control> controls;
};

// Reads the extended template of a dialog resource, field by field.
class TemplateReader {
public:
    // Expects the start of the template. The start is kept beside the moving position, because
    // alignment is counted from there.
    explicit TemplateReader(const BYTE* p)
        : m_base(p)
        , m_p(p)
    {
    }
    template <typename T>
    T Get()
    {
        // Copied bytewise, since a field may lie at an address that does not suit its type. The
        // position then moves on by the field's size, so the order of the calls is the layout of
        // the template.
        T v;
        std::memcpy(&v, m_p, sizeof v);
        m_p += sizeof v;
        return v;
    }
    std::wstring SzOrOrd()
    {
        // The first word decides between three forms: 0 is an empty text, FFFF announces a number
        // in the next word, and anything else is already the first character. The words FFFF 0080
        // give "#128".
        WORD first = Get<WORD>();
        if (first == 0)
            return L"";
        if (first == 0xFFFF)
            return L"#" + std::to_wstring(Get<WORD>());
        std::wstring s(1, static_cast<wchar_t>(first));
        // Reads up to the terminating zero and takes the zero as well, leaving the position at the
        // next field.
        for (WORD c; (c = Get<WORD>()) != 0;)
            s += static_cast<wchar_t>(c);
        return s;
    }
    void AlignDword()
    {
        // Moves on to the next multiple of four from the start of the template: offset 70 becomes
        // 72, and offset 72 stays.
        while ((m_p - m_base) % 4)
            ++m_p;
    }
    void Skip(size_t n) { m_p += n; }

private:
    const BYTE* m_base;
    const BYTE* m_p;
};

std::wstring ClassName(const std::wstring& cls)
{
    // The predefined classes are stored as numbers in a template, from 0x80 (128) for a button to
    // 0x85 (133) for a combo box.
    static const std::map<std::wstring, std::wstring> ordinals = {{L"#128", L"BUTTON"},    {L"#129", L"EDIT"},
                                                                  {L"#130", L"STATIC"},    {L"#131", L"LISTBOX"},
                                                                  {L"#132", L"SCROLLBAR"}, {L"#133", L"COMBOBOX"}};
    auto it = ordinals.find(cls);
    std::wstring name = it != ordinals.end() ? it->second : cls;
    // Class names do not depend on case, and a live window reports "Button" where the template
    // gives BUTTON. Capitals on both sides let the same tables serve for templates and for created
    // windows.
    for (auto& c : name)
        c = static_cast<wchar_t>(towupper(c));
    return name;
}

Dialog ReadTemplate(UINT id)
{
    Dialog d;
    HRSRC res = FindResourceExW(Self(), RT_DIALOG, MAKEINTRESOURCEW(id), kChinese);
    // An EXPECT with a return of its own, because an ASSERT cannot be used in a function that
    // returns a value. The empty dialog then fails the caller's comparisons.
    EXPECT_NE(res, nullptr) << "dialog " << id << " in language 2052";
    if (!res)
        return d;
    // The pointer leads into the loaded program file and stays valid as long as the program runs,
    // so there is nothing to free.
    TemplateReader r(static_cast<const BYTE*>(LockResource(LoadResource(Self(), res))));
    // A version of 1 followed by FFFF is how an extended template is told from the older kind,
    // whose fields are laid out differently. If these two are wrong, the fields after them mean
    // nothing.
    EXPECT_EQ(r.Get<WORD>(), 1) << "dlgVer";
    EXPECT_EQ(r.Get<WORD>(), 0xFFFF) << "signature of an extended template";
    // Not compared, but it must be read to move past it.
    r.Get<DWORD>(); // helpID
    // In an extended template the extended style comes before the style, the reverse of the older
    // kind.
    d.exStyle = r.Get<DWORD>();
    d.style = r.Get<DWORD>();
    WORD count = r.Get<WORD>();
    d.x = r.Get<short>();
    d.y = r.Get<short>();
    d.cx = r.Get<short>();
    d.cy = r.Get<short>();
    // These three have varying lengths, so the place of everything after them depends on reading
    // them in full and in this order.
    d.menu = r.SzOrOrd();
    d.cls = r.SzOrOrd();
    d.caption = r.SzOrOrd();
    // The font data exists just when this bit is set. Reading it without the bit would take the
    // bytes of the first control for a font.
    if (d.style & DS_SETFONT) {
        d.pointSize = r.Get<WORD>();
        d.weight = r.Get<WORD>();
        d.italic = r.Get<BYTE>();
        d.charset = r.Get<BYTE>();
        d.font = r.SzOrOrd();
    }
    for (WORD i = 0; i < count; ++i) {
        // Controls start on a multiple of four, while the texts before them end anywhere. Aligning
        // at the top of the loop also serves the first control, which follows the dialog's own
        // caption or font name.
        r.AlignDword();
        Control c;
        r.Get<DWORD>(); // helpID
        c.exStyle = r.Get<DWORD>();
        c.style = r.Get<DWORD>();
        c.x = r.Get<short>();
        c.y = r.Get<short>();
        c.cx = r.Get<short>();
        c.cy = r.Get<short>();
        // The identifier has four bytes here. IDC_STATIC is stored as FFFFFFFF, and the cast turns
        // it back into -1.
        c.id = static_cast<int>(r.Get<DWORD>());
        c.cls = ClassName(r.SzOrOrd());
        c.text = r.SzOrOrd();
        // The number of bytes of creation data after the control. They are skipped so that the
        // next control is found even if there are some.
        WORD extra = r.Get<WORD>();
        r.Skip(extra);
        d.controls.push_back(c);
    }
    return d;
}

// The two styles the resource compiler gives to ordinary controls; the comparison is exact, so the
// tables have to name them.
const DWORD CV = WS_CHILD | WS_VISIBLE;

// The rows follow the order of the template, which is also the order of the windows and of the Tab
// key. The text "#107" of the first row is the number of the program's icon, and the rows with a
// star leave the wording open.
const std::vector<Control> kAboutControls = {
    {IDCANCEL, L"STATIC", L"#107", CV | SS_ICON, 0, 249, 20, 20, 20},
    {IDC_STATIC, L"STATIC", L"Pelmar 2.5 (SSH通道与代理工具)", CV | SS_LEFT | SS_NOPREFIX | WS_GROUP, 0, 17, 96, 138,
     8},
    {IDOK, L"BUTTON", L"确定", CV | BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP, 0, 163, 138, 35, 15},
    {IDC_STATIC, L"STATIC", L"*", CV | SS_LEFT | WS_GROUP, 0, 17, 110, 130, 13},
    {IDC_STATIC, L"STATIC", L"*", CV | SS_LEFT | WS_GROUP, 0, 42, 123, 97, 8},
    {IDC_STATIC, L"STATIC", L"官方网站", CV | SS_LEFT | SS_NOPREFIX | WS_GROUP, 0, 14, 9, 70, 8},
    {IDC_HOMEPAGE_LINK, L"STATIC", L"点击打开", CV | SS_LEFTNOWORDWRAP | SS_NOTIFY | WS_GROUP | WS_TABSTOP,
     WS_EX_DLGMODALFRAME, 14, 24, 85, 14},
    {IDC_STATIC, L"STATIC", L"博客", CV | SS_LEFT | SS_NOPREFIX | WS_GROUP, 0, 123, 8, 70, 8},
    {IDC_SECOND_SITE_LINK, L"STATIC", L"点击打开", CV | SS_LEFTNOWORDWRAP | SS_NOTIFY | WS_GROUP | WS_TABSTOP,
     WS_EX_DLGMODALFRAME, 122, 24, 115, 14},
    {IDC_STATIC, L"STATIC", L"技术支持", CV | SS_LEFT | SS_NOPREFIX | WS_GROUP, 0, 15, 50, 70, 8},
    {IDC_MAIL_LINK, L"STATIC", L" *", CV | SS_LEFTNOWORDWRAP | SS_NOTIFY | WS_GROUP | WS_TABSTOP, 0, 11, 66, 85, 14},
    {IDC_SERVER_IN_USE, L"STATIC", L"当前服务器：", CV | SS_LEFT | SS_NOPREFIX | WS_GROUP, 0, 122, 50, 180, 20},
    {IDC_HOST_KEY_IN_USE, L"STATIC", L"主机密钥：未连接", CV | SS_LEFT | SS_NOPREFIX | WS_GROUP, 0, 122, 72, 180, 20},
    {IDC_ABOUT_TABLES, L"STATIC", L"", CV | SS_LEFT | SS_NOPREFIX | WS_GROUP, 0, 160, 94, 142, 36},
};

// The result and the input are empty in the template. The ask button is the default, so Enter in
// the input box presses it.
const std::vector<Control> kRouteQueryControls = {
    {IDC_STATIC, L"STATIC", L"域名或地址：", CV | SS_LEFT, 0, 10, 13, 56, 8},
    {IDC_ROUTE_HOST, L"EDIT", L"", CV | ES_LEFT | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 68, 10, 150, 14},
    {IDC_ROUTE_ASK, L"BUTTON", L"查询", CV | BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 226, 9, 44, 16},
    {IDC_ROUTE_RESULT, L"STATIC", L"", CV | SS_LEFT | SS_NOPREFIX, 0, 10, 34, 260, 48},
    {IDCANCEL, L"BUTTON", L"关闭", CV | BS_PUSHBUTTON | WS_TABSTOP, 0, 226, 88, 44, 16},
};

// Order matters here as well: Tab starts at the user name, although the server list stands above
// it. The two combo boxes have heights of 270 and 99 because those include the open list.
const std::vector<Control> kSettingsControls = {
    {IDC_USER_NAME, L"EDIT", L"", CV | ES_LEFT | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 74, 81, 162, 14},
    {IDC_PASSWORD, L"EDIT", L"", CV | ES_LEFT | ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 74, 111, 161,
     14},
    {IDC_KEY_FILE_LABEL, L"STATIC", L"私钥文件", CV | SS_LEFT | WS_GROUP, 0, 37, 134, 34, 8},
    {IDC_KEY_FILE, L"EDIT", L"", CV | ES_LEFT | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 74, 131, 161, 14},
    {IDC_KEY_FILE_BROWSE, L"BUTTON", L"浏览…", CV | BS_PUSHBUTTON | WS_TABSTOP, 0, 239, 131, 34, 14},
    {IDC_AUTO_CONNECT, L"BUTTON", L"启动后自动连接", CV | BS_AUTOCHECKBOX | WS_TABSTOP, 0, 80, 166, 89, 10},
    {IDC_OPEN_BROWSER, L"BUTTON", L"连接后设置系统代理并打开首页", CV | BS_AUTOCHECKBOX | WS_TABSTOP, 0, 180, 166, 170,
     10},
    {IDC_START_AT_LOGIN, L"BUTTON", L"开机自动启动", CV | BS_AUTOCHECKBOX | WS_TABSTOP, 0, 180, 179, 100, 10},
    {IDC_BLOCK_WHEN_DOWN, L"BUTTON", L"断网保护", CV | BS_AUTOCHECKBOX | WS_TABSTOP, 0, 290, 179, 60, 10},
    {IDC_ALLOW_LAN, L"BUTTON", L"允许局域网连接", CV | BS_AUTOCHECKBOX | WS_TABSTOP, 0, 80, 152, 89, 10},
    {IDC_LAN_ADDRESSES, L"STATIC", L"", CV | SS_LEFT | SS_NOPREFIX, 0, 180, 153, 178, 9},
    {IDC_AUTO_RECONNECT, L"BUTTON", L"断线后自动重连", CV | BS_AUTOCHECKBOX | WS_TABSTOP, 0, 80, 179, 89, 10},
    {IDC_AUTO_FAILOVER, L"BUTTON", L"自动切换服务器", CV | BS_AUTOCHECKBOX | WS_TABSTOP, 0, 74, 68, 100, 10},
    {IDOK, L"BUTTON", L"保存并连接(&S)", CV | BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 105, 200, 70, 20},
    {IDCANCEL, L"BUTTON", L"取消(&C)", CV | BS_PUSHBUTTON | WS_TABSTOP, 0, 197, 201, 65, 20},
    {IDC_SERVER, L"COMBOBOX", L"",
     CV | CBS_DROPDOWN | CBS_SORT | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS | WS_VSCROLL | WS_GROUP | WS_TABSTOP, 0, 74, 52,
     134, 270},
    {IDC_PROBE_SERVERS, L"BUTTON", L"测速", CV | BS_PUSHBUTTON | WS_TABSTOP, 0, 211, 52, 28, 13},
    {IDC_PORT, L"COMBOBOX", L"", CV | CBS_DROPDOWN | CBS_SORT | WS_VSCROLL | WS_TABSTOP, 0, 294, 51, 54, 99},
    {IDC_USER_NAME_LABEL, L"STATIC", L"用户名", CV | SS_LEFT | WS_GROUP, 0, 37, 87, 25, 8},
    {IDC_PASSWORD_LABEL, L"STATIC", L"密  码", CV | SS_LEFT | WS_GROUP, 0, 37, 117, 25, 8},
    {IDC_STATIC, L"BUTTON", L"输入用户名", CV | BS_GROUPBOX, 0, 13, 32, 350, 161},
    {IDC_SERVER_LABEL, L"STATIC", L"服务器", CV | SS_LEFT | WS_GROUP, 0, 37, 56, 25, 8},
    {IDC_SIGNUP_LINK, L"STATIC", L"还没有帐号吗？点击申请一个...",
     CV | SS_LEFTNOWORDWRAP | SS_NOTIFY | SS_WORDELLIPSIS | WS_GROUP, 0, 13, 9, 122, 17},
    {IDC_PORT_LABEL, L"STATIC", L"端 口", CV | SS_LEFT | WS_GROUP, 0, 262, 53, 21, 8},
    {IDC_USER_NAME_HINT, L"STATIC", L"勿使用邮箱地址!", CV | SS_LEFT | WS_GROUP, 0, 242, 84, 61, 8},
    {IDC_PASSWORD_HINT, L"STATIC", L"注意大小写，不超过15位!", CV | SS_LEFT | WS_GROUP, 0, 242, 115, 97, 15},
};

// ES_PASSWORD keeps the passphrase hidden as it is typed. It is part of the exact style compared,
// so losing it fails the test.
const std::vector<Control> kPassphraseControls = {
    {IDC_PASSPHRASE_PROMPT, L"STATIC", L"", CV | SS_LEFT | SS_NOPREFIX, 0, 10, 8, 240, 18},
    {IDC_PASSPHRASE, L"EDIT", L"", CV | ES_LEFT | ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 10, 30, 240,
     14},
    {IDC_PASSPHRASE_NOTE, L"STATIC", L"口令只在这次连接中使用，不会保存。", CV | SS_LEFT | SS_NOPREFIX, 0, 10, 50, 240,
     10},
    {IDOK, L"BUTTON", L"确定", CV | BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 130, 68, 55, 15},
    {IDCANCEL, L"BUTTON", L"取消", CV | BS_PUSHBUTTON | WS_TABSTOP, 0, 195, 68, 55, 15},
};

// Read-only edit boxes instead of labels let a long fingerprint wrap, and let the user select and
// copy it.
const DWORD KeyBox = CV | ES_LEFT | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | WS_BORDER | WS_TABSTOP;
// Cancel has the default style here and the accepting button does not, so Enter in one of the key
// boxes does not accept a changed key.
const std::vector<Control> kHostKeyControls = {
    {IDC_HOST_KEY_SERVER, L"STATIC", L"", CV | SS_LEFT | SS_NOPREFIX, 0, 10, 8, 480, 10},
    {IDC_HOST_KEY_STORED_LABEL, L"STATIC", L"保存的密钥", CV | SS_LEFT | SS_NOPREFIX, 0, 10, 24, 235, 10},
    {IDC_HOST_KEY_STORED, L"EDIT", L"", KeyBox, 0, 10, 36, 235, 48},
    {IDC_HOST_KEY_OFFERED_LABEL, L"STATIC", L"服务器现在提供的密钥", CV | SS_LEFT | SS_NOPREFIX, 0, 255, 24, 235, 10},
    {IDC_HOST_KEY_OFFERED, L"EDIT", L"", KeyBox, 0, 255, 36, 235, 48},
    {IDC_HOST_KEY_WARNING, L"STATIC",
     L"注意：如果服务商没有通知您服务器更换过密钥，这可能是有人在冒充这台服务器，想截获您的密码和数据。"
     L"请先向服务商核对右边的新指纹，完全一致后再接受；拿不准时请取消。",
     CV | SS_LEFT | SS_NOPREFIX, 0, 10, 94, 480, 50},
    {IDOK, L"BUTTON", L"接受新密钥", CV | BS_PUSHBUTTON | WS_TABSTOP, 0, 330, 156, 75, 16},
    {IDCANCEL, L"BUTTON", L"取消", CV | BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 415, 156, 75, 16},
};

// "*": any non-empty text of the implementer's; " *": a blank, then any text.
bool TextMatches(const std::wstring& expected, const std::wstring& actual)
{
    if (expected == L"*")
        return !actual.empty();
    // The length is checked before the blank, so an empty text is refused without looking at its
    // first character, and a lone blank does not count as text.
    if (expected == L" *")
        return actual.size() > 1 && actual[0] == L' ';
    return expected == actual;
}

void ExpectControls(const Dialog& d, const std::vector<Control>& expected)
{
    // Stops on a different count, since the loop reads both lists with one index.
    ASSERT_EQ(d.controls.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const Control& a = d.controls[i];
        const Control& e = expected[i];
        // Counts from 1 and is attached to all failures of this round, as the comparisons
        // themselves do not say which control they are about.
        SCOPED_TRACE("control " + std::to_string(i + 1));
        EXPECT_EQ(a.id, e.id);
        EXPECT_EQ(a.cls, e.cls);
        EXPECT_TRUE(TextMatches(e.text, a.text));
        // The difference is printed as the bits in which the two styles disagree, in hexadecimal,
        // so a missing flag can be read off directly.
        EXPECT_EQ(a.style, e.style) << std::hex << (a.style ^ e.style);
        EXPECT_EQ(a.exStyle, e.exStyle);
        EXPECT_EQ(a.x, e.x);
        EXPECT_EQ(a.y, e.y);
        EXPECT_EQ(a.cx, e.cx);
        EXPECT_EQ(a.cy, e.cy);
    }
}

void ExpectFont(const Dialog& d)
{
    // The dialogs share one font and have neither a menu nor a window class of their own, so these
    // checks are kept in one place. A dialog without the font bit fails here, because its fields
    // stay zero.
    EXPECT_EQ(d.pointSize, 9);
    EXPECT_EQ(d.weight, 400);
    EXPECT_EQ(d.italic, 0);
    EXPECT_EQ(d.charset, 134);
    EXPECT_EQ(d.font, L"宋体");
    EXPECT_EQ(d.menu, L"");
    EXPECT_EQ(d.cls, L"");
}

TEST(Resources, AboutTemplateMatchesFieldByField)
{
    Dialog d = ReadTemplate(IDD_ABOUT);
    // The whole style is compared, so a flag that is added fails as much as one that is lost.
    // Unlike the other dialogs, this one has no WS_SYSMENU, and with it no close box in its title.
    EXPECT_EQ(d.style, static_cast<DWORD>(WS_CAPTION | DS_MODALFRAME | DS_SETFONT)) << std::hex << d.style;
    EXPECT_EQ(d.exStyle, 0u);
    EXPECT_EQ(d.x, 22);
    EXPECT_EQ(d.y, 17);
    EXPECT_EQ(d.cx, 308);
    EXPECT_EQ(d.cy, 168);
    EXPECT_EQ(d.caption, L"关于");
    ExpectFont(d);
    ExpectControls(d, kAboutControls);
}

TEST(Resources, RouteQueryTemplateMatchesFieldByField)
{
    Dialog d = ReadTemplate(IDD_ROUTE_QUERY);
    // DS_CENTER lets the system place the dialog, so the position in the template has no effect
    // and is not compared.
    EXPECT_EQ(d.style, static_cast<DWORD>(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_CENTER))
        << std::hex << d.style;
    EXPECT_EQ(d.cx, 280);
    EXPECT_EQ(d.cy, 110);
    EXPECT_EQ(d.caption, L"路由查询");
    ExpectFont(d);
    ExpectControls(d, kRouteQueryControls);
}

TEST(Resources, SettingsTemplateMatchesFieldByField)
{
    Dialog d = ReadTemplate(IDD_SETTINGS);
    // This dialog is not centred by the system, which is why its position of 0, 0 is compared
    // below along with its size.
    EXPECT_EQ(d.style, static_cast<DWORD>(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_3DLOOK))
        << std::hex << d.style;
    EXPECT_EQ(d.exStyle, 0u);
    EXPECT_EQ(d.x, 0);
    EXPECT_EQ(d.y, 0);
    EXPECT_EQ(d.cx, 379);
    EXPECT_EQ(d.cy, 238);
    EXPECT_EQ(d.caption, L"设置");
    ExpectFont(d);
    ExpectControls(d, kSettingsControls);
}

// The check boxes sit inside the group box, apart from each other and from
// every other control.
TEST(Resources, CheckBoxesFitTheGroupBoxWithoutOverlapping)
{
    Dialog d = ReadTemplate(IDD_SETTINGS);
    // Points into the list of controls, which must not change while the pointer is in use.
    const Control* group = nullptr;
    // The kind of a button is a number in the low bits and not a set of flags, so it is cut out
    // with the mask before comparing. The class is checked first, because those bits mean
    // something else for other classes.
    for (const auto& c : d.controls)
        if (c.cls == L"BUTTON" && (c.style & BS_TYPEMASK) == BS_GROUPBOX)
            group = &c;
    ASSERT_NE(group, nullptr);
    // A combo box's template height includes its dropped-down list; closed,
    // it is one line (14 units) high.
    auto height = [](const Control& c) { return c.cls == L"COMBOBOX" ? std::min<short>(c.cy, 14) : c.cy; };
    auto overlap = [&](const Control& a, const Control& b) {
        // Two rectangles overlap when they do so in both directions. The comparisons are strict,
        // so controls that just touch pass: the box for connecting at start ends at 166 + 10 = 176
        // and the one below it begins at 179.
        return a.x < b.x + b.cx && b.x < a.x + a.cx && a.y < b.y + height(b) && b.y < a.y + height(a);
    };
    int boxes = 0;
    for (const auto& box : d.controls) {
        if (box.cls != L"BUTTON" || (box.style & BS_TYPEMASK) != BS_AUTOCHECKBOX)
            continue;
        ++boxes;
        SCOPED_TRACE("check box " + std::to_string(box.id));
        EXPECT_GE(box.x, group->x);
        // For the widest box, 180 + 170 = 350 against a right edge of 13 + 350 = 363. The lowest
        // boxes end at 179 + 10 = 189, above the bottom edge at 32 + 161 = 193.
        EXPECT_LE(box.x + box.cx, group->x + group->cx);
        EXPECT_GE(box.y, group->y);
        EXPECT_LE(box.y + box.cy, group->y + group->cy);
        for (const auto& other : d.controls) {
            // Leaves out the box itself and the group box, which surrounds it and would overlap by
            // design, as well as controls that are not shown.
            if (&other != &box && &other != group && (other.style & WS_VISIBLE)) {
                EXPECT_FALSE(overlap(box, other)) << "overlaps control " << other.id;
            }
        }
    }
    // Keeps the test from passing because the search found no check boxes at all.
    EXPECT_GE(boxes, 3);
}

TEST(Resources, OpenBrowserBoxSitsInsideTheGroupBoxBesideAutoConnect)
{
    Dialog d = ReadTemplate(IDD_SETTINGS);
    // Stops early when the template has a different number of controls, before single ones are
    // looked up.
    ASSERT_EQ(d.controls.size(), kSettingsControls.size());
    // Takes any test as its argument and returns a copy of the first control that meets it.
    auto find = [&](auto matches) {
        for (const auto& c : d.controls)
            if (matches(c))
                return c;
        // Records a failure but goes on, as a fatal one cannot be used in a function that returns
        // a value. The empty control then makes the comparisons below meaningless, but the message
        // tells why.
        ADD_FAILURE() << "control not found";
        return Control{};
    };
    const Control box = find([](const Control& c) { return c.id == IDC_OPEN_BROWSER; });
    const Control group = find([](const Control& c) { return (c.style & BS_TYPEMASK) == BS_GROUPBOX; });
    const Control autoConnect = find([](const Control& c) { return c.id == IDC_AUTO_CONNECT; });
    // Beside means clear of it to the right: the other box ends at 80 + 89 = 169 and this one
    // begins at 180.
    EXPECT_GE(box.x, autoConnect.x + autoConnect.cx);
    EXPECT_GE(box.x, group.x);
    EXPECT_LE(box.x + box.cx, group.x + group.cx);
    EXPECT_GE(box.y, group.y);
    EXPECT_LE(box.y + box.cy, group.y + group.cy);
}

TEST(Resources, AutoReconnectBoxSitsInsideTheGroupBoxUnderAutoConnect)
{
    Dialog d = ReadTemplate(IDD_SETTINGS);
    ASSERT_EQ(d.controls.size(), kSettingsControls.size());
    // All three are found in one pass and checked together, because the comparisons below go
    // through the pointers.
    const Control* box = nullptr;
    const Control* group = nullptr;
    const Control* autoConnect = nullptr;
    for (const Control& c : d.controls) {
        if (c.id == IDC_AUTO_RECONNECT)
            box = &c;
        else if (c.cls == L"BUTTON" && (c.style & BS_TYPEMASK) == BS_GROUPBOX)
            group = &c;
        else if (c.id == IDC_AUTO_CONNECT)
            autoConnect = &c;
    }
    ASSERT_TRUE(box && group && autoConnect);
    // Under means the same left edge, 80, and a top at 179, below the other's bottom edge at 166 +
    // 10 = 176.
    EXPECT_EQ(box->x, autoConnect->x);
    EXPECT_GE(box->y, autoConnect->y + autoConnect->cy);
    EXPECT_LE(box->y + box->cy, group->y + group->cy);
    for (const Control& other : d.controls) {
        // The group box holds it; a combo box's height is that of its open list.
        if (&other == box || &other == group || other.cls == L"COMBOBOX")
            continue;
        // Apart if one lies fully to the left, right, above or below the other. Edges that meet
        // count as apart.
        bool apart = box->x + box->cx <= other.x || other.x + other.cx <= box->x || box->y + box->cy <= other.y ||
                     other.y + other.cy <= box->y;
        EXPECT_TRUE(apart) << "overlaps control " << other.id;
    }
}

INT_PTR CALLBACK QuietDialogProc(HWND, UINT message, WPARAM, LPARAM)
{
    // True for WM_INITDIALOG lets the system set the focus as it normally would; false for the
    // rest leaves the messages to the default handling.
    return message == WM_INITDIALOG;
}

// Creates the dialog from its template and walks its controls in their order.
void ExpectCreatedDialog(UINT id, const std::wstring& caption, const std::vector<Control>& expected)
{
    // Creates the dialog without a message loop and without a parent. The templates do not have
    // WS_VISIBLE, so no window appears during the test.
    HWND dialog = CreateDialogParamW(Self(), MAKEINTRESOURCEW(id), nullptr, QuietDialogProc, 0);
    ASSERT_NE(dialog, nullptr) << GetLastError();
    wchar_t text[256] = {};
    GetWindowTextW(dialog, text, 256);
    EXPECT_EQ(std::wstring(text), caption);
    size_t i = 0;
    // Windows created from a template are stacked in its order, the first on top, so walking from
    // the first child meets them in the order of the table.
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT), ++i) {
        SCOPED_TRACE("control " + std::to_string(i + 1));
        // Checked before the table is read, in case more child windows exist than rows.
        ASSERT_LT(i, expected.size());
        const Control& e = expected[i];
        EXPECT_EQ(GetDlgCtrlID(child), e.id);
        wchar_t cls[64] = {};
        GetClassNameW(child, cls, 64);
        // The live name has the spelling of the registered class, and ClassName brings it to the
        // capitals used in the tables.
        EXPECT_EQ(ClassName(cls), e.cls);
        LONG style = GetWindowLongW(child, GWL_STYLE);
        // Edit boxes turn WS_BORDER into a client edge and combo boxes hand
        // their scroll bar to the list; the raw template test checks those bits.
        DWORD kept = e.style;
        // Bits a control takes away from its own style are removed from what is expected.
        if (e.cls == L"EDIT")
            kept &= ~static_cast<DWORD>(WS_BORDER);
        if (e.cls == L"COMBOBOX")
            kept &= ~static_cast<DWORD>(WS_VSCROLL);
        // Only asks that the expected bits are there, since a control may add bits of its own when
        // it is created.
        EXPECT_EQ(static_cast<DWORD>(style) & kept, kept) << std::hex << style;
        if (e.cls == L"STATIC") {
            EXPECT_EQ(static_cast<DWORD>(style) & SS_TYPEMASK, e.style & SS_TYPEMASK);
        }
        if (e.cls == L"BUTTON") {
            // The check above is not enough for a number: an expected default button (1) would be
            // found in an automatic check box (3), because 3 & 1 is 1. The kind is therefore
            // compared as a whole.
            EXPECT_EQ(static_cast<DWORD>(style) & BS_TYPEMASK, e.style & BS_TYPEMASK);
        }
        // SS_ICON is the number 3. The other static kinds in the tables, SS_LEFT (0) and
        // SS_LEFTNOWORDWRAP (12), have no bit in common with it, so this picks out the icon.
        if (e.style & SS_ICON && e.cls == L"STATIC") {
            // The control holds an icon just if the number in the template led to one that could
            // be loaded, which reading the template alone cannot show.
            EXPECT_NE(SendMessageW(child, STM_GETICON, 0, 0), 0) << "the icon loaded";
        } else if (e.cls != L"COMBOBOX") {
            wchar_t t[256] = {};
            GetWindowTextW(child, t, 256);
            EXPECT_TRUE(TextMatches(e.text, t));
        }
    }
    // The loop has already refused surplus windows, so this catches controls that were not
    // created.
    EXPECT_EQ(i, expected.size());
    // Tab order: from the first control, Tab visits the tab stops in template order.
    std::vector<int> tabOrder;
    // Starting from no control gives the first tab stop.
    HWND first = GetNextDlgTabItem(dialog, nullptr, FALSE);
    for (HWND c = first; c; c = GetNextDlgTabItem(dialog, c, FALSE)) {
        tabOrder.push_back(GetDlgCtrlID(c));
        // The tab order is a ring without an end, so the walk stops when the next control is the
        // first again. The limit on the length ends it as well if the ring never leads back there.
        if (tabOrder.size() > expected.size() || GetNextDlgTabItem(dialog, c, FALSE) == first)
            break;
    }
    std::vector<int> expectedOrder;
    for (const auto& e : expected)
        if (e.style & WS_TABSTOP)
            expectedOrder.push_back(e.id);
    EXPECT_EQ(tabOrder, expectedOrder);
    // Destroys the child windows too, so the next dialog starts without any left over.
    DestroyWindow(dialog);
}

TEST(Resources, AboutDialogIsCreatedFromItsTemplate)
{
    // Here the starred texts and the icon are tried on real windows; the table is the one used for
    // the raw template.
    ExpectCreatedDialog(IDD_ABOUT, L"关于", kAboutControls);
}

TEST(Resources, RouteQueryDialogIsCreatedFromItsTemplate)
{
    ExpectCreatedDialog(IDD_ROUTE_QUERY, L"路由查询", kRouteQueryControls);
}

TEST(Resources, SettingsDialogIsCreatedFromItsTemplate)
{
    ExpectCreatedDialog(IDD_SETTINGS, L"设置", kSettingsControls);
}

// The dialogs of key login: the passphrase, and a changed host key with the
// two fingerprints side by side (Cancel the default button).
TEST(Resources, KeyDialogsMatchFieldByFieldAndAreCreated)
{
    // Both dialogs have the same style. DS_CENTER is part of it, so their positions are not
    // compared.
    const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_3DLOOK | DS_CENTER;
    struct Case {
        UINT id;
        const wchar_t* caption;
        short cx, cy;
        // A reference to the table above, which lives as long as the program, so nothing is
        // copied.
        const std::vector<Control>& controls;
    } cases[] = {
        {IDD_PASSPHRASE, L"私钥口令", 260, 92, kPassphraseControls},
        {IDD_HOST_KEY, L"服务器的主机密钥已改变", 500, 182, kHostKeyControls},
    };
    for (const Case& c : cases) {
        // Both dialogs go through the same lines, so the identifier is needed to tell which of
        // them failed.
        SCOPED_TRACE(c.id);
        Dialog d = ReadTemplate(c.id);
        EXPECT_EQ(d.style, style) << std::hex << d.style;
        EXPECT_EQ(d.cx, c.cx);
        EXPECT_EQ(d.cy, c.cy);
        EXPECT_EQ(d.caption, c.caption);
        ExpectFont(d);
        ExpectControls(d, c.controls);
        // The raw template and the live dialog are held against the same table: the first shows
        // exact styles and positions, the second that the system accepts the template.
        ExpectCreatedDialog(c.id, c.caption, c.controls);
    }
}

// ---- icons -----------------------------------------------------------------

#pragma pack(push, 2)
struct GroupIconEntry {
    // The packing matters: 4 + 4 + 4 + 2 bytes make 14, the size of an entry in the resource. With
    // normal alignment the structure would grow to 16, and all entries after the first would be
    // read from the wrong place.
    BYTE width, height, colours, reserved;
    WORD planes, bitCount;
    DWORD bytes;
    // Leads to the image itself, which is stored as a resource of its own. The test does not use
    // it, but it has to be here for the size of the entry.
    WORD id;
};
#pragma pack(pop)

struct IconCase {
    UINT id;
    // Width and colour depth of each image, in the order in which the group lists them.
    std::vector<std::pair<int, int>> sizeAndBits;
};

TEST(Resources, IconsHaveTheirSizesAndColourDepths)
{
    // Every size the shell asks for, from 100 % to 300 % small icons and the
    // window icon sizes, largest first.
    auto all = [](int bits) {
        std::vector<std::pair<int, int>> sizes;
        // Pairs each size with the one depth given, so an icon has six images of equal depth.
        for (int size : {48, 40, 32, 24, 20, 16})
            sizes.emplace_back(size, bits);
        return sizes;
    };
    const IconCase cases[] = {
        {IDI_APP, all(24)},         {IDI_CONNECTING_1, all(8)}, {IDI_CONNECTING_2, all(8)}, {IDI_CONNECTING_3, all(8)},
        {IDI_CONNECTING_4, all(8)}, {IDI_CONNECTED, all(24)},   {IDI_FAILED, all(24)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("icon " + std::to_string(c.id));
        // The group is just a directory of the images, and it is looked up in the Chinese block by
        // name.
        HRSRC res = FindResourceExW(Self(), RT_GROUP_ICON, MAKEINTRESOURCEW(c.id), kChinese);
        ASSERT_NE(res, nullptr);
        const BYTE* dir = static_cast<const BYTE*>(LockResource(LoadResource(Self(), res)));
        WORD count;
        // The directory begins with three words, a reserved one, a type and the number of entries,
        // so the count is at offset 4 and the entries start at 6.
        std::memcpy(&count, dir + 4, 2);
        std::vector<std::pair<int, int>> found;
        for (WORD i = 0; i < count; ++i) {
            GroupIconEntry e;
            // Entry i begins at 6 + 14 * i, so the second is at 20. It is copied because that
            // address need not suit the structure.
            std::memcpy(&e, dir + 6 + i * sizeof e, sizeof e);
            EXPECT_EQ(e.width, e.height);
            found.emplace_back(e.width, e.bitCount);
        }
        // Compares the lists in order, so a missing or additional size fails, and so does a
        // different sequence.
        EXPECT_EQ(found, c.sizeAndBits);
        for (const auto& [size, bits] : c.sizeAndBits) {
            // Being listed in the directory does not prove that an image can be used, so each is
            // loaded at its own size. The icon is not a shared one and must be destroyed below.
            HICON icon = static_cast<HICON>(LoadImageW(Self(), MAKEINTRESOURCEW(c.id), IMAGE_ICON, size, size, 0));
            ASSERT_NE(icon, nullptr);
            ICONINFO info = {};
            // The two bitmaps handed out are copies that belong to the caller. Without the
            // deletions below, handles would pile up over 7 icons with 6 sizes each.
            ASSERT_TRUE(GetIconInfo(icon, &info));
            BITMAP bm = {};
            // The mask is measured because an icon has one in any case, while the colour bitmap
            // can be absent.
            GetObjectW(info.hbmMask, sizeof bm, &bm);
            EXPECT_EQ(bm.bmWidth, size);
            DeleteObject(info.hbmMask);
            if (info.hbmColor)
                DeleteObject(info.hbmColor);
            DestroyIcon(icon);
        }
    }
}

// ---- languages and manifest ----------------------------------------------------

struct Seen {
    // One text for each resource and language, in the form type/name/language; the callbacks below
    // add to it.
    std::vector<std::wstring> entries;
};

BOOL CALLBACK OnLanguage(HMODULE, LPCWSTR type, LPCWSTR name, WORD lang, LONG_PTR p)
{
    // The number passed along is the address of the collecting object. It travels unchanged
    // through the three nested listings, types, names and languages, so they need no global
    // variable.
    auto* seen = reinterpret_cast<Seen*>(p);
    // Types and names are either texts or small numbers disguised as pointers. The test for this
    // has to come before any reading, because such a number is not an address that can be read
    // from.
    std::wstring t = IS_INTRESOURCE(type) ? std::to_wstring(reinterpret_cast<ULONG_PTR>(type)) : type;
    std::wstring n = IS_INTRESOURCE(name) ? std::to_wstring(reinterpret_cast<ULONG_PTR>(name)) : name;
    // The manifest, for example, becomes "24/1/1033".
    seen->entries.push_back(t + L"/" + n + L"/" + std::to_wstring(lang));
    // True asks for the next entry; false would end the listing early and leave resources
    // unchecked.
    return TRUE;
}
BOOL CALLBACK OnName(HMODULE m, LPCWSTR type, LPWSTR name, LONG_PTR p)
{
    // Lists the languages of one name, so a resource stored in two languages gives two entries.
    EnumResourceLanguagesW(m, type, name, OnLanguage, p);
    return TRUE;
}
BOOL CALLBACK OnType(HMODULE m, LPWSTR type, LONG_PTR p)
{
    EnumResourceNamesW(m, type, OnName, p);
    return TRUE;
}

TEST(Resources, EveryResourceButTheManifestIsChinese)
{
    Seen seen;
    // The listing is finished when this call returns, so the local object outlives its use by the
    // callbacks.
    EnumResourceTypesW(Self(), OnType, reinterpret_cast<LONG_PTR>(&seen));
    int manifests = 0, dialogs = 0, menus = 0, groupIcons = 0;
    for (const auto& e : seen.entries) {
        SCOPED_TRACE(std::string(e.begin(), e.end()));
        // The part before the first slash. A resource type with a text for a name would make the
        // conversion throw and so fail the test.
        unsigned type = std::stoul(e.substr(0, e.find(L'/')));
        // Searched from the end, because the language stands after the last slash.
        unsigned lang = std::stoul(e.substr(e.rfind(L'/') + 1));
        if (type == 24) {
            ++manifests;
            // Type 24 is the manifest. The full text is compared, so it must have the number 1 and
            // be in US English.
            EXPECT_EQ(e, L"24/1/" + std::to_wstring(kEnglishUs));
        } else {
            EXPECT_EQ(lang, kChinese);
        }
        // Each comparison adds 0 or 1. The numbers are the system's own for dialogs (5), menus (4)
        // and icon groups (14).
        dialogs += type == 5;
        menus += type == 4;
        groupIcons += type == 14;
    }
    EXPECT_EQ(manifests, 1);
    EXPECT_EQ(dialogs, 5); // About, settings, the passphrase, a changed host key, the route query
    EXPECT_EQ(menus, 2);
    // One for the program, four for the connecting animation, and one each for connected and
    // failed.
    EXPECT_EQ(groupIcons, 7);
}

TEST(Resources, ManifestAsksForTheInvokersRightsOnly)
{
    // The manifest is the one resource looked up in US English. Windows takes the manifest of a
    // program from number 1.
    HRSRC res = FindResourceExW(Self(), RT_MANIFEST, MAKEINTRESOURCEW(1), kEnglishUs);
    ASSERT_NE(res, nullptr);
    const char* data = static_cast<const char*>(LockResource(LoadResource(Self(), res)));
    // The data has no terminating zero, so its length comes from the resource.
    std::string xml(data, SizeofResource(Self(), res));
    EXPECT_NE(xml.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_NE(xml.find("uiAccess=\"false\""), std::string::npos);
    // These three must be absent. Without a dependency on the newer Common-Controls, the program
    // gets the classic controls of the system.
    EXPECT_EQ(xml.find("dependency"), std::string::npos);
    EXPECT_EQ(xml.find("Common-Controls"), std::string::npos);
    EXPECT_EQ(xml.find("compatibility"), std::string::npos);
    // Aware of each monitor's DPI, so nothing is drawn small and stretched.
    EXPECT_NE(xml.find("<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>"),
              std::string::npos);
    // Windows uses the first entry of this list that it knows, so older systems fall back to the
    // second. The search begins at the closing bracket of the tag and leaves its attributes open.
    EXPECT_NE(xml.find(">PerMonitorV2, PerMonitor</dpiAwareness>"), std::string::npos);
}

} // namespace
