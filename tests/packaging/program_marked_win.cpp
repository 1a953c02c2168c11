// Exits 0 while a trovalen.exe runs that has finished starting, 1 otherwise: it then holds the
// mutex the installer looks for (platform::mark_program_running). The installer test waits on
// it, as the process alone exists well before the program would take a request to quit.
#include <windows.h>

int main() {
    HANDLE marker = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\Trovalen-Running");
    if (marker == nullptr) {
        return 1;
    }
    CloseHandle(marker);
    return 0;
}
