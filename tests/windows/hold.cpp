// hold FILE READY RELEASE [HOW]: holds FILE as another program would, creates
// READY, and keeps holding it until RELEASE exists, for a minute at most.
// HOW is one of
//   open         open for reading and writing with the sharing of an ordinary
//                program (read and write, not deletion); the default
//   map          open so, and the whole file mapped into memory
//   mapped_only  mapped, and the handle closed, so that only the mapping holds it
//   lock         open so, with an exclusive lock on its first byte
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t* argv[])
{
    if (argc != 4 && argc != 5) {
        return 2;
    }
    const std::wstring how = argc == 5 ? argv[4] : L"open";
    const HANDLE held = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        return 1;
    }
    if (how == L"map" || how == L"mapped_only") {
        const HANDLE mapping = CreateFileMappingW(held, nullptr, PAGE_READWRITE, 0, 0, nullptr);
        if (mapping == nullptr || MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0) == nullptr) {
            return 1;
        }
        if (how == L"mapped_only") {
            CloseHandle(held);
        }
    } else if (how == L"lock") {
        OVERLAPPED first{};
        if (LockFileEx(held, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first) == 0) {
            return 1;
        }
    } else if (how != L"open") {
        return 2;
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
    return 0;
}
