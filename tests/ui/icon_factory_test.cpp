// The application icon: the drawing's figures at 256 and 16 pixels, the committed asset files
// against the drawing, the ICO writer, the Lanczos resampler and the asset lookup.
#include <QBuffer>
#include <QImageReader>
#include <QTest>
#include <cstdlib>
#include <filesystem>

#include "platform/paths.h"
#include "ui/style/icon_factory.h"
#include "ui_test_support.h"

using namespace trovalen::ui;
namespace fs = std::filesystem;

namespace {

const QColor BG(22, 40, 72);
const QColor FG(190, 215, 245);
const QColor MID(140, 175, 215);

bool near(QColor a, QColor b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance &&
           std::abs(a.alpha() - b.alpha()) <= tolerance;
}

QColor at(const QImage& image, int x, int y) {
    return image.pixelColor(x, y);
}

// The largest difference of any channel of any pixel.
int max_difference(const QImage& a, const QImage& b) {
    const QImage x = a.convertToFormat(QImage::Format_RGBA8888);
    const QImage y = b.convertToFormat(QImage::Format_RGBA8888);
    if (x.size() != y.size()) {
        return 256;
    }
    int worst = 0;
    for (int row = 0; row < x.height(); ++row) {
        const uchar* p = x.constScanLine(row);
        const uchar* q = y.constScanLine(row);
        for (int i = 0; i < x.width() * 4; ++i) {
            worst = std::max(worst, std::abs(int(p[i]) - int(q[i])));
        }
    }
    return worst;
}

QString source_assets() {
    return qEnvironmentVariable("TROVALEN_SOURCE_DIR") + QStringLiteral("/assets");
}

}  // namespace

class IconFactoryTest : public QObject {
    Q_OBJECT
private slots:
    void the_256_pixel_drawing() {
        const QImage icon = create_app_icon(256);
        QCOMPARE(icon.size(), QSize(256, 256));
        QVERIFY(icon.hasAlphaChannel());
        // Outside the rounded square: transparent; the margin is 4 and the corner radius 36.
        QCOMPARE(at(icon, 0, 0).alpha(), 0);
        QCOMPARE(at(icon, 3, 128).alpha(), 0);
        QVERIFY(near(at(icon, 4, 128), BG));
        QVERIFY(near(at(icon, 251, 128), BG));
        QCOMPARE(at(icon, 252, 128).alpha(), 0);
        QCOMPARE(at(icon, 6, 6).alpha(), 0);  // cut off by the rounded corner
        QVERIFY(near(at(icon, 16, 16), BG));
        // The arcs at 12 and 6 o'clock, nothing at 3 and 9 o'clock between them.
        QVERIFY(near(at(icon, 128, 53), FG));
        QVERIFY(near(at(icon, 128, 203), FG));
        QVERIFY(near(at(icon, 204, 128), BG));
        QVERIFY(near(at(icon, 52, 128), BG));
        // The arrowhead at 330 degrees: inside its triangle, outside the circle's stroke.
        QVERIFY(near(at(icon, 184, 74), FG));
        // The node at 30 degrees and the dot at the end of its tick.
        QVERIFY(near(at(icon, 193, 166), FG));
        QVERIFY(near(at(icon, 208, 174), FG));
        // The chip: its inner face in the middle, its body at the sides, three pins above.
        QVERIFY(near(at(icon, 128, 128), MID));
        QVERIFY(near(at(icon, 106, 128), FG));
        for (int x : {128 - 11, 128, 128 + 11}) {
            QVERIFY(near(at(icon, x, 104), FG));
            QVERIFY(near(at(icon, x, 152), FG));
        }
        QVERIFY(near(at(icon, 134, 104), BG));
    }

    void the_arrowhead_corners_at_256() {
        const auto head = arrowhead(128, 128, 256 * 0.295, 330, 256 * 0.108, 256 * 0.063, true);
        QVERIFY(std::abs(head[0].x() - 193.4) < 0.06 && std::abs(head[0].y() - 90.2) < 0.06);
        QVERIFY(std::abs(head[1].x() - 165.6) < 0.06 && std::abs(head[1].y() - 74.4) < 0.06);
        QVERIFY(std::abs(head[2].x() - 193.6) < 0.06 && std::abs(head[2].y() - 58.2) < 0.06);
        // Anticlockwise heads point the other way along the tangent.
        const auto back = arrowhead(128, 128, 256 * 0.295, 330, 256 * 0.108, 256 * 0.063, false);
        QVERIFY(back[0] == head[0]);
        QVERIFY(back[1].y() > head[0].y());
    }

    void the_16_pixel_drawing_keeps_every_step() {
        const QImage icon = create_app_icon(16);
        QCOMPARE(icon.size(), QSize(16, 16));
        QCOMPARE(at(icon, 1, 8).alpha(), 0);  // margin 2
        QVERIFY(near(at(icon, 2, 8), BG));
        QCOMPARE(at(icon, 13, 8).alpha(), 255);
        QCOMPARE(at(icon, 14, 8).alpha(), 0);
        QCOMPARE(at(icon, 0, 0).alpha(), 0);
        // The chip in the middle and the arcs above and below it are drawn.
        QVERIFY(!near(at(icon, 8, 8), BG, 20));
        QVERIFY(!near(at(icon, 8, 3), BG, 20));
        QVERIFY(!near(at(icon, 8, 12), BG, 20));
    }

    void the_committed_files_match_the_drawing() {
        const QImage png(source_assets() + QStringLiteral("/app_icon.png"));
        QVERIFY2(!png.isNull(), "assets/app_icon.png is missing or unreadable");
        QVERIFY2(max_difference(png, create_app_icon(256)) <= 2,
                 "assets/app_icon.png no longer matches create_app_icon: run `ninja app_icons`");

        QImageReader reader(source_assets() + QStringLiteral("/app_icon.ico"), "ico");
        QCOMPARE(reader.imageCount(), int(ICO_SIZES.size()));
        std::vector<int> sizes;
        for (int i = 0; i < reader.imageCount(); ++i) {
            QVERIFY(reader.jumpToImage(i));
            const QImage image = reader.read();
            QVERIFY(!image.isNull());
            QCOMPARE(image.width(), image.height());
            sizes.push_back(image.width());
            QVERIFY2(max_difference(image, create_app_icon(image.width())) <= 2,
                     qPrintable(QStringLiteral("app_icon.ico at %1 px no longer matches the "
                                               "drawing: run `ninja app_icons`")
                                    .arg(image.width())));
        }
        std::sort(sizes.begin(), sizes.end());
        QCOMPARE(sizes, std::vector<int>(ICO_SIZES.begin(), ICO_SIZES.end()));
    }

    void lanczos_keeps_flat_areas_and_edges() {
        QImage flat(256, 256, QImage::Format_RGBA8888);
        flat.fill(QColor(10, 200, 30, 255));
        const QImage small = lanczos_resize(flat, 46, 46);
        QCOMPARE(small.size(), QSize(46, 46));
        for (int y = 0; y < 46; ++y) {
            for (int x = 0; x < 46; ++x) {
                QVERIFY(near(small.pixelColor(x, y), QColor(10, 200, 30, 255), 1));
            }
        }
        QImage halves(256, 256, QImage::Format_RGBA8888);
        halves.fill(Qt::black);
        for (int y = 0; y < 256; ++y) {
            for (int x = 128; x < 256; ++x) {
                halves.setPixelColor(x, y, Qt::white);
            }
        }
        const QImage edge = lanczos_resize(halves, 46, 46);
        QVERIFY(near(edge.pixelColor(5, 20), Qt::black, 1));
        QVERIFY(near(edge.pixelColor(40, 20), Qt::white, 1));
        // The icon's transparent corners stay transparent and its middle keeps its colour.
        const QImage logo = lanczos_resize(create_app_icon(256), 46, 46);
        QCOMPARE(logo.pixelColor(0, 0).alpha(), 0);
        QVERIFY(near(logo.pixelColor(4, 23), BG, 4));
    }

    void write_ico_round_trips() {
        trovalen::test::TempDir dir;
        const QString path = QString::fromStdString(dir.str("x.ico"));
        std::vector<QImage> images{create_app_icon(16), create_app_icon(48), create_app_icon(256)};
        QVERIFY(write_ico(path, images));
        QImageReader reader(path, "ico");
        QCOMPARE(reader.imageCount(), 3);
        for (int i = 0; i < 3; ++i) {
            QVERIFY(reader.jumpToImage(i));
            const QImage image = reader.read();
            QCOMPARE(max_difference(image, images[static_cast<std::size_t>(i)]), 0);
        }
        QVERIFY(!write_ico(QString::fromStdString(dir.str("missing/folder/x.ico")), images));
    }

    void asset_lookup() {
        // Run from the build tree, the source tree's assets are used, named in the system's form.
        namespace platform = trovalen::platform;
        const std::string source =
            platform::normalize_path(qEnvironmentVariable("TROVALEN_SOURCE_DIR").toStdString());
        QCOMPARE(QString::fromStdString(assets_dir()),
                 QString::fromStdString(platform::join_path(source, "assets")));
        QVERIFY(get_icon_path().has_value());
        QVERIFY(get_icon_png_path().has_value());

        trovalen::test::TempDir dir;
        set_assets_dir_override(dir.str());
        QVERIFY(!get_icon_path().has_value());
        QVERIFY(!get_icon_png_path().has_value());
        trovalen::test::write_file(dir.path() / "app_icon.png", "x");
        fs::create_directories(dir.path() / "app_icon.ico");  // a folder is not the file
        QVERIFY(!get_icon_path().has_value());
        QCOMPARE(*get_icon_png_path(), dir.str("app_icon.png"));
        set_assets_dir_override("");
    }
};

QTEST_MAIN(IconFactoryTest)
#include "icon_factory_test.moc"
