// password_pipe.h: handing the password to one SSH client without a command
// line. The client reads it with -pwfile from a named pipe made for that
// launch, with a random name and a DACL that lets only the current user in. A
// thread hands it over once, only to the launched client's process, then
// closes the pipe and wipes its copy.
#pragma once

#include "cipher.h"
#include "handles.h"

#include <memory>
#include <string>

// A password on its way to one client through a named pipe.
struct PasswordHandover {
    UniqueFileHandle pipe; // the server end, overlapped
    SecretString line;     // what the client reads: the password's bytes and a
                           // line end, or the frame of a key login
    UniqueHandle client;   // the launched client
    DWORD clientId = 0;
    ~PasswordHandover();
};

// Makes the pipe of one hand-over (a random name, one instance that nobody
// else may have made first, only the current user allowed in, no remote
// clients) into handover.pipe, and its name. False, with GetLastError, when it
// could not be made.
bool OpenPasswordPipe(PasswordHandover& handover, std::wstring& name);

// Starts the thread that hands the password over to the client with this
// process handle and id; the thread owns the hand-over from then on. An empty
// handle when it could not be started: the hand-over is gone then, the pipe
// closed, and the client finds no password (its attempt fails).
UniqueHandle StartPasswordHandover(std::unique_ptr<PasswordHandover> handover, HANDLE client, DWORD clientId);
