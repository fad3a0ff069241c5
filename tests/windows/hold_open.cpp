// hold_open FILE READY RELEASE: opens FILE for reading and writing with the
// sharing of an ordinary program (read and write, not deletion), creates
// READY, and keeps FILE open until RELEASE exists, for a minute at most.
#include <windows.h>

int wmain(int argc, wchar_t* argv[])
{
    if (argc != 4) {
        return 2;
    }
    const HANDLE held = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        return 1;
    }
    const HANDLE ready =
        CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready == INVALID_HANDLE_VALUE) {
        return 1;
    }
    CloseHandle(ready);
    for (int waited = 0; waited < 600 && GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES; ++waited) {
        Sleep(100);
    }
    CloseHandle(held);
    return 0;
}
