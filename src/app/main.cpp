// The trovalen executable: the command line, then start-up, the event loop and shutdown.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"
#include "ui/shell/command_line.h"
#include "ui/shell/single_instance.h"
#include "ui/shell/startup.h"

int main(int argc, char** argv) {
    // The usage error ends the program before any window exists, so it is checked before Qt
    // needs a display.
    std::vector<std::string> arguments = trovalen::platform::command_line_arguments(argc, argv);
    const trovalen::ui::CommandLineResult parsed = trovalen::ui::parse_command_line(arguments);
    if (parsed.usage_error) {
        std::fputs(parsed.usage_error->c_str(), stderr);
        return 2;
    }

    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Trovalen"));
    QApplication::setDesktopFileName(QStringLiteral("trovalen"));

    // One program per user: a second start hands its command line to the first and ends.
    trovalen::ui::SingleInstance instance;
    if (parsed.options.quit) {
        // Only a message to the program that runs; with none there is nothing to close.
        instance.ask_running(parsed.options);
        return 0;
    }
    if (instance.claim(parsed.options) == trovalen::ui::SingleInstance::Role::handed_over) {
        return 0;
    }
    trovalen::ui::Program program(parsed.options);
    instance.on_second_start = [&program](const trovalen::ui::CommandLine& options) {
        program.on_second_start(options);
    };
    if (const auto early_exit = program.start()) {
        return *early_exit;
    }
    // Seen by the installer, which closes a running program before it replaces its files: only
    // now, once the window exists to take its request to quit.
    trovalen::platform::mark_program_running();
    const int status = program.exec();
    // No other thread may keep the process alive: the scheduler's, the tray's and a cancelled
    // run's threads are left to end with it, and nothing is destroyed that they might still use.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
