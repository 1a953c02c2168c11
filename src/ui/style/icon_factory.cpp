/*
 * Draws the application icon from shapes, resizes images, packs images into an ICO file and finds
 * the icon files on disk. The drawing, resizing and writing functions do not call each other; a
 * caller chains them by passing QImage values along. The path functions go through assets_dir(),
 * which searches anew at each call, so a changed override counts from the next lookup on.
 */
#include "ui/style/icon_factory.h"

#include <QBuffer>
#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/common/assets.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace trovalen::ui {

namespace {

const QColor BG(22, 40, 72, 255);
const QColor FG(190, 215, 245, 255);
const QColor MID(140, 175, 215, 255);

// While this is empty, assets_dir() does its usual search; setting an empty folder therefore ends
// an override.
std::string g_assets_override;

double radians(double degrees) {
    return degrees * std::numbers::pi / 180.0;
}

// Screen y grows downwards, so growing angles run clockwise: 0 is the rightmost point and 90 the
// lowest.
QPointF on_circle(double cx, double cy, double r, double degrees) {
    return {cx + r * std::cos(radians(degrees)), cy + r * std::sin(radians(degrees))};
}

// A filled rounded rectangle with corners given as pixel coordinates, both inclusive.
void rrect(QPainter& painter, double x0, double y0, double x1, double y1, double radius,
           const QColor& fill) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    // The 1 is added because the last pixel belongs to the shape: from 4 to 251 the rectangle is
    // 248 wide.
    painter.drawRoundedRect(QRectF(x0, y0, x1 - x0 + 1, y1 - y0 + 1), radius, radius);
}

void line(QPainter& painter, QPointF from, QPointF to, double width, const QColor& colour) {
    // Flat caps end the line exactly at its two points; other caps would lengthen each pin and
    // tick by half its width at both ends.
    QPen pen(colour, width, Qt::SolidLine, Qt::FlatCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawLine(from, to);
}

void disc(QPainter& painter, QPointF centre, double radius, const QColor& fill) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(centre, radius, radius);
}

// A sinc curve under a wider sinc window: 1 at 0, 0 at the other whole numbers and 0 from 3
// outwards.
double lanczos3(double x) {
    constexpr double A = 3.0;
    x = std::abs(x);
    // At 0 the formula below would divide 0 by 0; its limit there is 1.
    if (x < 1e-9) {
        return 1.0;
    }
    if (x >= A) {
        return 0.0;
    }
    const double px = std::numbers::pi * x;
    return A * std::sin(px) * std::sin(px / A) / (px * px);
}

// The filter taps of one output sample along one axis: the input samples from `first` on,
// each with its weight.
struct Weights {
    int first = 0;
    std::vector<double> w;
};

std::vector<Weights> make_weights(int count_in, int count_out) {
    // When shrinking, the filter is stretched by the scale so that each input sample counts; when
    // enlarging, it keeps its own width of 3. From 256 to 64 samples the scale is 4 and the
    // support 12: output 0 has its centre at 2 and takes inputs 0 to 14. count_out must not be 0,
    // which lanczos_resize() checks before it calls.
    const double scale = static_cast<double>(count_in) / count_out;
    const double support = 3.0 * std::max(1.0, scale);
    const double filter_scale = std::max(1.0, scale);
    std::vector<Weights> result(static_cast<std::size_t>(count_out));
    for (int o = 0; o < count_out; ++o) {
        // Samples are taken at their middles, hence the 0.5 here and in the distance below;
        // without it the result would be shifted against the source.
        const double centre = (o + 0.5) * scale;
        const int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
        const int hi = std::min(count_in - 1, static_cast<int>(std::ceil(centre + support)));
        Weights& weights = result[static_cast<std::size_t>(o)];
        weights.first = lo;
        double total = 0.0;
        for (int i = lo; i <= hi; ++i) {
            const double w = lanczos3((i + 0.5 - centre) / filter_scale);
            weights.w.push_back(w);
            total += w;
        }
        // Dividing by the sum makes the weights add up to 1, so an even colour keeps its value,
        // also at the borders, where the window is cut off and has fewer taps.
        if (total != 0.0) {
            for (double& w : weights.w) {
                w /= total;
            }
        }
    }
    return result;
}

// Little-endian fields, as the ICO and BMP headers hold them.
void put16(QByteArray& data, quint16 v) {
    data.append(static_cast<char>(v & 0xff));
    data.append(static_cast<char>(v >> 8));
}

void put32(QByteArray& data, quint32 v) {
    for (int i = 0; i < 4; ++i) {
        data.append(static_cast<char>((v >> (8 * i)) & 0xff));
    }
}

}  // namespace

// The head lies along the tangent at the tip, not along the arc. The width is taken to both sides,
// so the base is twice as wide. With the centre at (0, 0), r 10, tip at 0 degrees, length 4, width
// 2 and clockwise, d is (0, 1), the tip (10, 0) and the base corners (8, -4) and (12, -4).
std::array<QPointF, 3> arrowhead(double cx, double cy, double r, double tip_deg, double length,
                                 double width, bool clockwise) {
    const QPointF tip = on_circle(cx, cy, r, tip_deg);
    const double t = radians(tip_deg);
    QPointF d(-std::sin(t), std::cos(t));
    if (!clockwise) {
        d = -d;
    }
    const QPointF base = tip - d * length;
    const QPointF p(-d.y(), d.x());
    return {tip, base + p * width, base - p * width};
}

QImage create_app_icon(int size) {
    QImage image(size, size, QImage::Format_RGBA8888);
    // A new QImage holds undefined pixels; clearing it also leaves the corners outside the rounded
    // square transparent.
    image.fill(QColor(0, 0, 0, 0));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    const double s = size;
    const double cx = s / 2.0;
    const double cy = s / 2.0;
    // The measures are shares of the size, and those cut to whole pixels have a lower limit so
    // that no part vanishes in small icons. At 256 the margin is 4 and the arc 18 wide; at 16 they
    // would be 0 and 1, and both become 2.
    const int margin = std::max(2, size / 56);
    const int corner = size / 7;
    const double r = s * 0.295;
    const int arc_width = std::max(2, static_cast<int>(s * 0.072));
    const double head_length = s * 0.108;
    const double head_half_width = s * 0.063;
    const int node_radius = std::max(2, static_cast<int>(s * 0.036));
    const double tick_length = s * 0.065;
    const int tick_width = std::max(1, static_cast<int>(s * 0.026));
    const int dot_radius = std::max(1, static_cast<int>(s * 0.021));
    const double hw = s * 0.093;
    const double hh = s * 0.068;
    const int chip_corner = std::max(1, static_cast<int>(s * 0.022));
    const double inset = s * 0.014;
    const int face_corner = std::max(1, static_cast<int>(s * 0.015));
    const double pin_length = s * 0.043;
    const int pin_width = std::max(1, static_cast<int>(s * 0.023));

    // 1. The rounded square.
    rrect(painter, margin, margin, size - margin - 1, size - margin - 1, corner, BG);

    // 2. The two arcs. Qt counts angles anticlockwise, so clockwise screen angles are negated.
    {
        QPen pen(FG, arc_width, Qt::SolidLine, Qt::FlatCap);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        const QRectF circle(cx - r, cy - r, 2 * r, 2 * r);
        // Qt takes sixteenths of a degree. In clockwise angles the arcs run from 210 to 330 and
        // from 30 to 150, leaving two gaps of 60 degrees. The arrowheads and nodes below use these
        // same four angles, so they have to change together.
        painter.drawArc(circle, -210 * 16, -120 * 16);
        painter.drawArc(circle, -30 * 16, -120 * 16);
    }

    // 3. The arrowheads at the arcs' ends.
    painter.setPen(Qt::NoPen);
    painter.setBrush(FG);
    for (double tip : {330.0, 150.0}) {
        const auto corners = arrowhead(cx, cy, r, tip, head_length, head_half_width, true);
        painter.drawPolygon(corners.data(), 3);
    }

    // 4. The circuit nodes at the arcs' starts.
    for (double at : {30.0, 210.0}) {
        // The tick runs straight outwards from the node on the circle and ends in a smaller dot.
        const QPointF node = on_circle(cx, cy, r, at);
        const QPointF end = on_circle(cx, cy, r + tick_length, at);
        disc(painter, node, node_radius, FG);
        line(painter, node, end, tick_width, FG);
        disc(painter, end, dot_radius, FG);
    }

    // 5. The chip and its inner face.
    rrect(painter, cx - hw, cy - hh, cx + hw, cy + hh, chip_corner, FG);
    rrect(painter, cx - hw + 3 * inset, cy - hh + 2 * inset, cx + hw - 3 * inset,
          cy + hh - 2 * inset, face_corner, MID);

    // 6. Three pins above and three below.
    for (double offset : {-0.45 * hw, 0.0, 0.45 * hw}) {
        // Each pin starts on the chip's edge and points away from it; offset 0 is the middle pin.
        line(painter, QPointF(cx + offset, cy - hh), QPointF(cx + offset, cy - hh - pin_length),
             pin_width, FG);
        line(painter, QPointF(cx + offset, cy + hh), QPointF(cx + offset, cy + hh + pin_length),
             pin_width, FG);
    }
    // The painter has to let go of the image before the image is returned.
    painter.end();
    return image;
}

QImage lanczos_resize(const QImage& source, int width, int height) {
    // Unusable input gives a null image, which callers can test with isNull().
    if (source.isNull() || width <= 0 || height <= 0) {
        return {};
    }
    // Colours are averaged premultiplied, so that transparent pixels add no colour. Half opaque
    // white and half transparent black gives 127.5 in colour and alpha alike, which is still white
    // at half opacity; with straight alpha it would turn grey.
    const QImage in = source.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    const int w_in = in.width();
    const int h_in = in.height();

    // Horizontal pass into a buffer of doubles (h_in lines of width samples).
    const auto xw = make_weights(w_in, width);
    // Filtering the rows first and the columns after gives the same as a two-dimensional filter
    // with far fewer taps. The values stay unrounded and may leave 0 to 255 here, so rounding and
    // clamping happen just once, at the end.
    std::vector<double> mid(static_cast<std::size_t>(width) * h_in * 4, 0.0);
    for (int y = 0; y < h_in; ++y) {
        const uchar* row = in.constScanLine(y);
        for (int x = 0; x < width; ++x) {
            const Weights& weights = xw[static_cast<std::size_t>(x)];
            double acc[4] = {0, 0, 0, 0};
            for (std::size_t k = 0; k < weights.w.size(); ++k) {
                const uchar* px = row + (weights.first + static_cast<int>(k)) * 4;
                for (int c = 0; c < 4; ++c) {
                    acc[c] += weights.w[k] * px[c];
                }
            }
            double* out = &mid[(static_cast<std::size_t>(y) * width + x) * 4];
            std::copy(acc, acc + 4, out);
        }
    }

    // Vertical pass into the result.
    const auto yw = make_weights(h_in, height);
    QImage out(width, height, QImage::Format_RGBA8888_Premultiplied);
    for (int y = 0; y < height; ++y) {
        const Weights& weights = yw[static_cast<std::size_t>(y)];
        uchar* row = out.scanLine(y);
        for (int x = 0; x < width; ++x) {
            double acc[4] = {0, 0, 0, 0};
            for (std::size_t k = 0; k < weights.w.size(); ++k) {
                const double* px =
                    &mid[(static_cast<std::size_t>(weights.first + static_cast<int>(k)) * width +
                          x) *
                         4];
                for (int c = 0; c < 4; ++c) {
                    acc[c] += weights.w[k] * px[c];
                }
            }
            // Lanczos rings below 0 and above 255; a premultiplied colour may not exceed alpha.
            const double alpha = std::clamp(acc[3], 0.0, 255.0);
            for (int c = 0; c < 3; ++c) {
                // Clamping to the unrounded alpha is enough: a colour of 103 over an alpha of
                // 100.4 becomes 100.4, and both round to 100.
                row[x * 4 + c] = static_cast<uchar>(std::lround(std::clamp(acc[c], 0.0, alpha)));
            }
            row[x * 4 + 3] = static_cast<uchar>(std::lround(alpha));
        }
    }
    return out.convertToFormat(QImage::Format_RGBA8888);
}

// The pictures are encoded first, because each directory entry states its picture's size and its
// offset in the file. The result is true when the file was written without an error.
bool write_ico(const QString& path, const std::vector<QImage>& images) {
    std::vector<QByteArray> payloads;
    for (const QImage& source : images) {
        const QImage image = source.convertToFormat(QImage::Format_ARGB32);
        QByteArray data;
        // The width alone decides: from 256 on the picture is stored as PNG, below that as an
        // uncompressed bitmap.
        if (image.width() >= 256) {
            QBuffer buffer(&data);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
        } else {
            // BITMAPINFOHEADER with the height doubled (colour rows then the AND mask), rows
            // bottom-up, BGRA, then a 1-bit mask padded to 32-bit rows (all zero: alpha rules).
            const int w = image.width();
            const int h = image.height();
            put32(data, 40);
            put32(data, static_cast<quint32>(w));
            put32(data, static_cast<quint32>(h * 2));
            put16(data, 1);
            put16(data, 32);
            put32(data, 0);
            // One bit per pixel, rounded up to whole 32-bit words: a width of 48 needs 6 bytes and
            // takes (79 / 32) * 4 = 8. A 48 x 48 picture then has 9216 bytes of colour and 384 of
            // mask.
            const int mask_row = ((w + 31) / 32) * 4;
            put32(data, static_cast<quint32>(w * h * 4 + mask_row * h));
            put32(data, 0);
            put32(data, 0);
            put32(data, 0);
            put32(data, 0);
            for (int y = h - 1; y >= 0; --y) {
                const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
                for (int x = 0; x < w; ++x) {
                    data.append(static_cast<char>(qBlue(row[x])));
                    data.append(static_cast<char>(qGreen(row[x])));
                    data.append(static_cast<char>(qRed(row[x])));
                    data.append(static_cast<char>(qAlpha(row[x])));
                }
            }
            data.append(QByteArray(mask_row * h, '\0'));
        }
        payloads.push_back(data);
    }

    QByteArray file;
    put16(file, 0);
    put16(file, 1);
    put16(file, static_cast<quint16>(images.size()));
    // The first picture follows the 6-byte header and one 16-byte entry for each image: with three
    // images it starts at 54.
    quint32 offset = 6 + 16 * static_cast<quint32>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const int w = images[i].width();
        const int h = images[i].height();
        // The field is a single byte and cannot hold 256, so the format uses 0 for that size.
        file.append(static_cast<char>(w >= 256 ? 0 : w));
        file.append(static_cast<char>(h >= 256 ? 0 : h));
        file.append('\0');  // no palette
        file.append('\0');
        put16(file, 1);   // planes
        put16(file, 32);  // bits per pixel
        put32(file, static_cast<quint32>(payloads[i].size()));
        put32(file, offset);
        // The next entry points just behind this picture, so the payloads have to be appended in
        // the order of the entries.
        offset += static_cast<quint32>(payloads[i].size());
    }
    for (const QByteArray& payload : payloads) {
        file.append(payload);
    }
    const std::error_code error = platform::write_file_atomic(
        path.toStdString(),
        std::string_view(file.constData(), static_cast<std::size_t>(file.size())));
    return !error;
}

// The sources are tried in a fixed order: the override, the source tree for a program in the build
// tree, then the search from the executable. The folder returned need not exist, so asset() checks
// each file itself.
std::string assets_dir() {
    if (!g_assets_override.empty()) {
        return g_assets_override;
    }
#ifdef TROVALEN_BUILD_DIR
    // A program run from the build tree takes the source tree's assets, so an edited asset shows
    // without an install step.
    {
        const std::string exe = platform::normalize_path(platform::executable_path());
        const std::string build = platform::normalize_path(TROVALEN_BUILD_DIR);
        if (!exe.empty() && platform::relative_path(exe, build).has_value()) {
            return platform::join_path(platform::normalize_path(TROVALEN_SOURCE_DIR), "assets");
        }
    }
#endif
    const std::string executable = platform::executable_path();
    if (std::string found = find_assets_dir(executable); !found.empty()) {
        return found;
    }
    // Nothing found: the folder beside the executable, where the files would be expected.
    return platform::join_path(platform::parent_path(executable), "assets");
}

namespace {
std::optional<std::string> asset(const char* name) {
    const std::string path = platform::join_path(assets_dir(), name);
    platform::FileStatus status;
    // file_status() returns an error code, so a true value means failure; the type is read only
    // after a success. A folder of the same name does not count as the file.
    if (platform::file_status(path, status) || status.type != platform::EntryType::file) {
        return std::nullopt;
    }
    return path;
}
}  // namespace

std::optional<std::string> get_icon_path() {
    return asset("app_icon.ico");
}

std::optional<std::string> get_icon_png_path() {
    return asset("app_icon.png");
}

void set_assets_dir_override(const std::string& folder) {
    g_assets_override = folder;
}

}  // namespace trovalen::ui
