#include <QApplication>

#include "app.h"
#include "config.h"
#include "theme.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    trovalen::ConfigManager config;
    config.load();
    trovalen::ui::apply_appearance(config.get_settings().theme);
    trovalen::ui::App app(config);
    app.show();
    return QApplication::exec();
}
