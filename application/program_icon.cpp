// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "application/program_icon.h"

#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace app {

namespace {

// A register card on a 32 x 32 grid: a blue cover with a white page, a person and ruled lines.
enum class Shape { RoundedRect, Rect, Ellipse, Person };

// One piece of the picture, its bounding box in grid units. The bitmap and the SVG are both made
// from these, so a new shape needs a case in both switches.
struct Part {
    Shape shape;
    unsigned colour;  // 0xRRGGBB
    double x, y, width, height;
};

constexpr unsigned kCover = 0x1F4E9A;
constexpr unsigned kPage = 0xFFFFFF;
constexpr unsigned kRule = 0x8A9BB8;
constexpr double kCorner = 3;
constexpr double kRuleHeight = 1.6;

// Painted in this order, later parts over earlier ones: the page must follow the cover, and the
// person, in the cover's colour, shows only because the page lies beneath it.
constexpr Part kParts[] = {
    {Shape::RoundedRect, kCover, 3, 2, 26, 28},
    {Shape::Rect, kPage, 7, 5, 19, 22},
    {Shape::Ellipse, kCover, 10, 8, 6, 6},
    // The shoulders: a curve from (x, y + h) up to y and down to (x + w, y + h), closed below.
    {Shape::Person, kCover, 8.5, 14.5, 9, 5.5},
    {Shape::Rect, kRule, 19, 9, 5, kRuleHeight},
    {Shape::Rect, kRule, 19, 13, 5, kRuleHeight},
    {Shape::Rect, kRule, 19, 17, 5, kRuleHeight},
    {Shape::Rect, kRule, 9, 22.5, 15, kRuleHeight},
};

// The box's upper corners are control points, which the curve never touches. With y 14.5 and
// height 5.5 its crest is at 14.5 + 5.5 / 4 = 15.875, clear of the head, which ends at 14.
QPainterPath PersonPath(const Part& p) {
    QPainterPath path;
    path.moveTo(p.x, p.y + p.height);
    path.cubicTo(p.x, p.y, p.x + p.width, p.y, p.x + p.width, p.y + p.height);
    path.closeSubpath();
    return path;
}

// %g drops trailing zeros, so 26 gives "26" and 1.6 gives "1.6". The decimal mark follows
// LC_NUMERIC, and SVG needs a point.
std::string Number(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

}  // namespace

// Scaling the painter lets the parts keep their grid units: at size 16 the factor is 0.5 and the
// 26 x 28 cover becomes 13 x 14 pixels. The size must be positive.
QImage programIconImage(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, and the parts leave the margin unpainted.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 32.0, size / 32.0);
    // Without this an outline would be drawn around each part and widen it.
    painter.setPen(Qt::NoPen);
    for (const Part& p : kParts) {
        painter.setBrush(QColor::fromRgb(p.colour));
        const QRectF box(p.x, p.y, p.width, p.height);
        switch (p.shape) {
            case Shape::RoundedRect:
                painter.drawRoundedRect(box, kCorner, kCorner);
                break;
            case Shape::Rect:
                painter.drawRect(box);
                break;
            case Shape::Ellipse:
                painter.drawEllipse(box);
                break;
            case Shape::Person:
                painter.drawPath(PersonPath(p));
                break;
        }
    }
    return image;
}

std::string programIconSvg() {
    std::string svg =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\" "
        "viewBox=\"0 0 32 32\">\n";
    for (const Part& p : kParts) {
        char fill[16];
        // Padding to six digits keeps the leading zeros of a colour with little red.
        std::snprintf(fill, sizeof fill, "#%06X", p.colour);
        const std::string x = Number(p.x), y = Number(p.y), w = Number(p.width),
                          h = Number(p.height);
        // Each case leaves its element open after the last attribute; the shared line after the
        // switch adds the fill and closes it.
        switch (p.shape) {
            case Shape::RoundedRect:
            case Shape::Rect:
                svg += "  <rect x=\"" + x + "\" y=\"" + y + "\" width=\"" + w + "\" height=\"" + h +
                       "\"";
                if (p.shape == Shape::RoundedRect)
                    svg += " rx=\"" + Number(kCorner) + "\" ry=\"" + Number(kCorner) + "\"";
                break;
            case Shape::Ellipse:
                // SVG wants centre and radii instead of a box: the head at 10, 8 sized 6 x 6
                // becomes cx 13, cy 11 and radii 3.
                svg += "  <ellipse cx=\"" + Number(p.x + p.width / 2) + "\" cy=\"" +
                       Number(p.y + p.height / 2) + "\" rx=\"" + Number(p.width / 2) + "\" ry=\"" +
                       Number(p.height / 2) + "\"";
                break;
            case Shape::Person: {
                const std::string bottom = Number(p.y + p.height), right = Number(p.x + p.width);
                // The same curve as PersonPath; change the two together or the icons will differ.
                svg += "  <path d=\"M " + x + " " + bottom + " C " + x + " " + y + " " + right +
                       " " + y + " " + right + " " + bottom + " Z\"";
                break;
            }
        }
        svg += std::string(" fill=\"") + fill + "\"/>\n";
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace app
