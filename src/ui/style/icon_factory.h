// The application icon: its drawing at any size, the Lanczos resampling of the sidebar logo, the
// ICO writer that makes the committed asset, and the lookup of the two asset files.
#pragma once

#include <QImage>
#include <QPointF>
#include <QString>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace trovalen::ui {

// A size x size RGBA image of the icon: a navy rounded square holding two clockwise arrows that
// chase each other around a circle, a node at each arrow's tail, and a chip in the middle.
QImage create_app_icon(int size = 256);

// The three corners (tip first) of an arrowhead whose tip lies on the circle of radius r around
// (cx, cy) at tip_deg (degrees from 3 o'clock, growing clockwise on screen).
std::array<QPointF, 3> arrowhead(double cx, double cy, double r, double tip_deg, double length,
                                 double width, bool clockwise);

// Resamples with a separable Lanczos-3 filter (each colour channel premultiplied by alpha).
QImage lanczos_resize(const QImage& image, int width, int height);

// The sizes the icon file holds.
inline constexpr std::array<int, 7> ICO_SIZES{16, 24, 32, 48, 64, 128, 256};
// Writes an ICO file holding the images (each square, at most 256 pixels): sizes below 256 as
// 32-bit bitmaps, 256 as PNG, as Windows' own icon files do. False on a write failure.
bool write_ico(const QString& path, const std::vector<QImage>& images);

// The folder the asset files are looked for in: a run from the build tree uses the source
// tree's "assets"; an installed program the folder find_assets_dir chooses, else "assets"
// beside the executable.
std::string assets_dir();
// Full path of "app_icon.ico" / "app_icon.png" in that folder, or none when the file is missing.
std::optional<std::string> get_icon_path();
std::optional<std::string> get_icon_png_path();

// For tests: replaces the rule above by a fixed folder (empty restores the rule).
void set_assets_dir_override(const std::string& folder);

}  // namespace trovalen::ui
