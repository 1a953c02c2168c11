// Configuration commands: list, export, import.
#include <functional>
#include <iostream>

#include "commands.h"
#include "platform/files.h"

namespace trovalen::cli {

bool load_config(ConfigManager& config) {
    try {
        // A file that could not be made has had its reason printed by the store's reporter.
        return config.load();
    } catch (const ConfigError& error) {
        std::cerr << "trovalen-cli: " << shown(error.what()) << "\n";
        return false;
    }
}

// Returns the exit status so that a command can report and leave in one statement. The message is
// escaped here, so callers put raw arguments into it.
int usage_error(const std::string& message) {
    std::cerr << "trovalen-cli: " << shown(message) << "\nTry 'trovalen-cli --help'.\n";
    return EXIT_USAGE;
}

// Names, paths and error texts go through here before they are printed, because they can hold
// control characters that a terminal would act on.
std::string shown(const std::string& text) {
    return escape_controls(text);
}

int command_list(const Args& args) {
    if (!args.empty()) {
        return usage_error("list takes no arguments");
    }
    ConfigManager config;
    if (!load_config(config)) {
        return EXIT_CONFIG;
    }
    for (const BackupSet& set : config.get_sets()) {
        std::cout << shown(set.id) << "  " << shown(set.mode.text()) << "  " << shown(set.name)
                  << "\n";
    }
    return EXIT_OK;
}

namespace {

// export and import: one file name, the store (loaded first when the command reads it), and
// the store's refusal printed under the command's own heading.
int transfer(const Args& args, const std::string& command, bool load_first,
             const std::function<void(ConfigManager&, const std::string&)>& action) {
    if (args.size() != 1) {
        return usage_error(command + " takes one file name");
    }
    ConfigManager config;
    if (load_first && !load_config(config)) {
        return EXIT_CONFIG;
    }
    try {
        // A typed name, read by the system's rules for typed paths ("NUL" is the device).
        action(config, platform::typed_path(args[0]));
    } catch (const ConfigError& error) {
        std::cerr << "trovalen-cli: Could not " << command << " the configuration:\n"
                  << shown(error.what()) << "\n";
        return EXIT_CONFIG;
    }
    return EXIT_OK;
}

}  // namespace

int command_export(const Args& args) {
    return transfer(args, "export", true, [](ConfigManager& config, const std::string& file) {
        config.export_config(file);
    });
}

int command_import(const Args& args) {
    // Only the new file is checked: an import is also the way out of a damaged configuration,
    // which is kept aside rather than lost.
    return transfer(args, "import", false, [](ConfigManager& config, const std::string& file) {
        const ConfigManager::ImportResult result = config.import_config(file);
        std::cout << "Imported " << result.sets << " backup sets from " << shown(file) << "\n";
        if (!result.kept_damaged.empty()) {
            std::cout << "The damaged configuration was kept as " << shown(result.kept_damaged)
                      << "\n";
        }
    });
}

}  // namespace trovalen::cli
