// This program and the programs it starts, on Windows.
#include "platform/win/common.h"
// The headers below need windows.h, which common.h brings, first.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include <string>
#include <system_error>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"

namespace trovalen::platform {

using win::command_line;
using win::environment_value;
using win::Handle;
using win::last_error;
using win::narrow;
using win::program_path;
using win::run_with_output;
using win::SHARE_ALL;
using win::widen;
using win::win_error;

namespace {

bool has_extension(const std::wstring& name) {
    const std::size_t dot = name.rfind(L'.');
    const std::size_t separator = name.find_last_of(L"\\/");
    return dot != std::wstring::npos && (separator == std::wstring::npos || dot > separator);
}

// A bare program name ("powershell") is looked up in the folders of PATH only. CreateProcessW's
// own search would look in the current folder first, where a file of that name could be
// planted.
std::error_code find_program(const std::string& program, std::wstring& found) {
    std::wstring name = widen(program);
    if (name.find_first_of(L"\\/:") != std::wstring::npos) {
        found = program_path(program);
        return {};
    }
    std::vector<std::wstring> candidates;
    if (has_extension(name)) {
        candidates.push_back(name);
    } else {
        candidates.push_back(name + L".exe");
        candidates.push_back(name + L".com");
    }
    const std::wstring path = environment_value(L"PATH");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(L';', start);
        if (end == std::wstring::npos) {
            end = path.size();
        }
        std::wstring folder = path.substr(start, end - start);
        start = end + 1;
        if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') {
            folder = folder.substr(1, folder.size() - 2);
        }
        if (folder.empty() || !is_absolute_path(narrow(folder))) {
            continue;
        }
        for (const std::wstring& candidate : candidates) {
            std::wstring full = folder;
            if (full.back() != L'\\' && full.back() != L'/') {
                full += L'\\';
            }
            full += candidate;
            const DWORD attributes = GetFileAttributesW(full.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                found = full;
                return {};
            }
        }
    }
    return win_error(ERROR_FILE_NOT_FOUND);
}

struct ProcessStart {
    DWORD flags = 0;
    HANDLE output = nullptr;  // standard output and error of the child, or none
};

// Starts a process; only the handles named here are inherited, so two processes started at
// once from different threads never hold each other's pipe ends open.
std::error_code create_process(const std::string& program,
                               const std::vector<std::string>& arguments, const ProcessStart& start,
                               PROCESS_INFORMATION& process) {
    std::wstring application;
    if (std::error_code error = find_program(program, application)) {
        return error;
    }
    std::wstring line = command_line(application, arguments);

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof(info);
    Handle null_input;
    std::vector<char> attribute_buffer;
    HANDLE inherited[2] = {nullptr, nullptr};
    BOOL inherit = FALSE;
    DWORD flags = start.flags | CREATE_UNICODE_ENVIRONMENT;
    if (start.output) {
        SECURITY_ATTRIBUTES security{sizeof(security), nullptr, TRUE};
        null_input.reset(
            CreateFileW(L"NUL", GENERIC_READ, SHARE_ALL, &security, OPEN_EXISTING, 0, nullptr));
        if (!null_input.valid()) {
            return last_error();
        }
        info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        info.StartupInfo.hStdInput = null_input.get();
        info.StartupInfo.hStdOutput = start.output;
        info.StartupInfo.hStdError = start.output;
        inherited[0] = start.output;
        inherited[1] = null_input.get();
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attribute_buffer.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            return last_error();
        }
        info.lpAttributeList = list;
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                       sizeof(inherited), nullptr, nullptr)) {
            const std::error_code error = last_error();
            DeleteProcThreadAttributeList(list);
            return error;
        }
        flags |= EXTENDED_STARTUPINFO_PRESENT;
        inherit = TRUE;
    }
    const BOOL created = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, inherit,
                                        flags, nullptr, nullptr, &info.StartupInfo, &process);
    const std::error_code error = created ? std::error_code() : last_error();
    if (info.lpAttributeList) {
        DeleteProcThreadAttributeList(info.lpAttributeList);
    }
    return error;
}

}  // namespace

std::error_code win::run_with_output(const std::string& program,
                                     const std::vector<std::string>& arguments, DWORD flags,
                                     ProcessResult& result) {
    result = ProcessResult{};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    SECURITY_ATTRIBUTES security{sizeof(security), nullptr, TRUE};
    if (!CreatePipe(&read_end, &write_end, &security, 0)) {
        return last_error();
    }
    Handle reader(read_end);
    Handle writer(write_end);
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

    PROCESS_INFORMATION process{};
    ProcessStart start;
    start.flags = flags;
    start.output = write_end;
    if (std::error_code error = create_process(program, arguments, start, process)) {
        return error;
    }
    Handle process_handle(process.hProcess);
    Handle thread_handle(process.hThread);
    // Our copy of the write end must go, or the pipe never reports its end.
    writer.reset();

    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(reader.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        result.output.append(buffer, got);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(process.hProcess, &exit_code)) {
        return last_error();
    }
    result.exit_code = static_cast<int>(exit_code);
    return {};
}

namespace {

// The console belongs to whoever started this program (cmd.exe, PowerShell) and keeps its
// code page and modes after it ends: what is changed here is put back at exit.
UINT original_code_page = 0;
DWORD original_error_mode = 0;
HANDLE changed_error_console = nullptr;

void restore_console() {
    if (original_code_page != 0) {
        SetConsoleOutputCP(original_code_page);
    }
    if (changed_error_console != nullptr) {
        SetConsoleMode(changed_error_console, original_error_mode);
    }
}

void restore_console_at_exit() {
    static const bool registered = std::atexit(restore_console) == 0;
    (void)registered;
}

}  // namespace

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    // 0 when there is no console (the window's program): nothing to switch.
    const UINT code_page = GetConsoleOutputCP();
    if (code_page != 0 && code_page != CP_UTF8 && original_code_page == 0 &&
        SetConsoleOutputCP(CP_UTF8)) {
        original_code_page = code_page;
        restore_console_at_exit();
    }
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc)
                        : std::vector<std::string>();
    }
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i) {
        arguments.push_back(win::narrow(wide[i]));
    }
    LocalFree(wide);
    return arguments;
}

std::string executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    if (buffer.rfind(L"\\\\?\\", 0) == 0 && buffer.rfind(L"\\\\?\\UNC\\", 0) != 0) {
        buffer = buffer.substr(4);
    }
    return narrow(buffer);
}

// An installed Windows program keeps its shared files beside its executable, which the caller
// looks at anyway.
std::string data_install_dir() {
    return {};
}

std::error_code run_process(const std::string& program, const std::vector<std::string>& arguments,
                            ProcessResult& result) {
    return run_with_output(program, arguments, CREATE_NO_WINDOW, result);
}

// Through the shell, which reads the program's manifest: an installer that asks for
// administrator rights gets the elevation prompt, where CreateProcessW refuses it with
// ERROR_ELEVATION_REQUIRED.
std::error_code start_detached(const std::string& program,
                               const std::vector<std::string>& arguments) {
    std::wstring application;
    if (std::error_code error = find_program(program, application)) {
        return error;
    }
    const std::wstring line = command_line(application, arguments);
    // command_line() puts the quoted program first; the shell takes it apart.
    const std::size_t program_end = application.size() + 2;
    const std::wstring parameters =
        line.size() > program_end ? line.substr(program_end + 1) : std::wstring();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = application.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) {
        return last_error();
    }
    return {};
}

// A console, not merely a character device ("NUL" is one too), and one that reads the
// virtual-terminal sequences that redraw a line, turned on here where the console has them (a
// classic console without them gets plain lines).
bool standard_error_is_terminal() {
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (error == nullptr || error == INVALID_HANDLE_VALUE || !GetConsoleMode(error, &mode)) {
        return false;
    }
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) {
        return true;
    }
    if (!SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        return false;
    }
    if (changed_error_console == nullptr) {
        original_error_mode = mode;
        changed_error_console = error;
        restore_console_at_exit();
    }
    return true;
}

void mark_program_running() {
    // Held, never closed, for the life of the process.
    static const HANDLE marker = CreateMutexW(nullptr, FALSE, L"Local\\Trovalen-Running");
    (void)marker;
}

}  // namespace trovalen::platform
