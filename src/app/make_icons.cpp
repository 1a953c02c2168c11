// Writes the application icon files from the drawing: app_icon.ico (16 to 256 pixels) and
// app_icon.png (256 pixels) into the folder given as the only argument. The running program
// never draws its icon; it reads these committed files.
#include <QGuiApplication>
#include <QImage>
#include <cstdio>
#include <vector>

#include "ui/style/icon_factory.h"

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    if (argc != 2) {
        std::fputs("usage: trovalen-make-icons ASSETS_FOLDER\n", stderr);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    std::vector<QImage> images;
    for (int size : trovalen::ui::ICO_SIZES) {
        images.push_back(trovalen::ui::create_app_icon(size));
    }
    if (!trovalen::ui::write_ico(folder + QStringLiteral("/app_icon.ico"), images)) {
        std::fputs("could not write app_icon.ico\n", stderr);
        return 1;
    }
    if (!trovalen::ui::create_app_icon(256).save(folder + QStringLiteral("/app_icon.png"), "PNG")) {
        std::fputs("could not write app_icon.png\n", stderr);
        return 1;
    }
    return 0;
}
