// Configuration commands: list, export, import.
#include <iostream>

#include "commands.h"

namespace trovalen::cli {

bool load_config(ConfigManager& config) {
    try {
        config.load();
        return true;
    } catch (const ConfigError& error) {
        std::cerr << "trovalen-cli: " << error.what() << "\n";
        return false;
    }
}

int usage_error(const std::string& message) {
    std::cerr << "trovalen-cli: " << message << "\nTry 'trovalen-cli --help'.\n";
    return EXIT_USAGE;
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
        std::cout << set.id << "  " << set.mode << "  " << set.name << "\n";
    }
    return EXIT_OK;
}

int command_export(const Args& args) {
    if (args.size() != 1) {
        return usage_error("export takes one file name");
    }
    ConfigManager config;
    if (!load_config(config)) {
        return EXIT_CONFIG;
    }
    try {
        config.export_config(args[0]);
    } catch (const ConfigError& error) {
        std::cerr << "trovalen-cli: Could not export the configuration:\n" << error.what() << "\n";
        return EXIT_CONFIG;
    }
    return EXIT_OK;
}

int command_import(const Args& args) {
    if (args.size() != 1) {
        return usage_error("import takes one file name");
    }
    ConfigManager config;
    if (!load_config(config)) {
        return EXIT_CONFIG;
    }
    try {
        config.import_config(args[0]);
    } catch (const ConfigError& error) {
        std::cerr << "trovalen-cli: Could not import the configuration:\n" << error.what() << "\n";
        return EXIT_CONFIG;
    }
    std::cout << "Imported " << config.get_sets().size() << " backup sets from " << args[0]
              << "\n";
    return EXIT_OK;
}

}  // namespace trovalen::cli
