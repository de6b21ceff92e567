// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The grid's painting: rendering cells into the kept image, and the overlay (selection outline,
// resize line) drawn over it on the screen.
#include <QApplication>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "binding/data_source.h"
#include "cell/cell.h"
#include "grid/grid.h"
#include "grid/grid_display.h"
#include "grid/qt_picture.h"
#include "qtedge/qt_text.h"

namespace grid {

namespace {

QColor buttonFace() {
    return QApplication::palette().color(QPalette::Button);
}

const QColor kGridLineFixed(0x80, 0x80, 0x80);
const QColor kGridLine(0xC0, 0xC0, 0xC0);
const QColor kHeaderShadow(0x80, 0x80, 0x80);

void hLine(QPainter& p, int x0, int x1, int y, const QColor& c) {
    if (x1 >= x0) p.fillRect(QRect(x0, y, x1 - x0 + 1, 1), c);
}
void vLine(QPainter& p, int x, int y0, int y1, const QColor& c) {
    if (y1 >= y0) p.fillRect(QRect(x, y0, 1, y1 - y0 + 1), c);
}

// One line of text, placed as lineBaseline says.
void drawSingleLine(QPainter& p, const QRect& r, const QString& s, int width, int hAlign,
                    int vAlign, int em) {
    int x = r.left();
    if (hAlign == Qt::AlignHCenter) x = r.left() + (r.width() - width) / 2;
    if (hAlign == Qt::AlignRight) x = r.right() + 1 - width;
    p.drawText(QPoint(x, lineBaseline(r, vAlign, em)), s);
}

// Text that does not fit on one line, word-wrapped from the top, each line em pixels below the
// one before: the first line sits exactly where it would if it fitted.
void drawWrappedLines(QPainter& p, const QRect& r, const QString& s, int hAlign, int em) {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    const QFontMetrics fm(p.font());
    int baseline = r.top() + textAscent(em);
    for (const QString& paragraph : s.split(QChar('\n'))) {
        QTextLayout layout(paragraph, p.font(), p.device());
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
            line.setLineWidth(r.width());
        layout.endLayout();
        for (int i = 0; i < std::max(1, layout.lineCount()); ++i) {
            // A line whose baseline the cell cannot hold would show only its top, cut off.
            if (baseline > r.bottom()) return;
            if (i < layout.lineCount()) {
                const QTextLine line = layout.lineAt(i);
                const QString piece = paragraph.mid(line.textStart(), line.textLength());
                drawSingleLine(p, QRect(r.left(), baseline - textAscent(em), r.width(), em), piece,
                               fm.horizontalAdvance(piece), hAlign, Qt::AlignTop, em);
            }
            baseline += em;
        }
    }
}

// A header text centred in its box and cut at the box's edges, so that a name wider than its
// column (a column dragged narrow, a row number of more digits than the column was measured for)
// never runs into the neighbouring boxes.
void drawClippedLine(QPainter& p, const QRect& box, const QString& s, int width, int em) {
    p.save();
    p.setClipRect(box, Qt::IntersectClip);
    drawSingleLine(p, box, s, width, Qt::AlignHCenter, Qt::AlignVCenter, em);
    p.restore();
}

// A picture in the cell's inner box by the cell's alignment: up to 9 placed at its own size, 10
// stretched, 11 and 12 fitted (11 never enlarged), 13 tiled at its own size, beyond fitted tiles.
void drawPicture(QPainter& p, const QImage& image, const QRect& inner, int align) {
    p.save();
    p.setClipRect(inner, Qt::IntersectClip);
    // Pictures keep their device size whatever the zoom; sizing modes scale to the cell.
    const QSize is = image.size();
    auto place = [&](QSize s) {
        int x = inner.left(), y = inner.top();
        if (align == 2 || align == 5 || align == 8)
            x = inner.left() + (inner.width() - s.width()) / 2;
        if (align == 3 || align == 6 || align == 9) x = inner.right() + 1 - s.width();
        if (align >= 4 && align <= 6) y = inner.top() + (inner.height() - s.height()) / 2;
        if (align >= 7 && align <= 9) y = inner.bottom() + 1 - s.height();
        return QRect(QPoint(x, y), s);
    };
    auto fitted = [&](bool limit) {
        double k =
            std::min(double(inner.width()) / is.width(), double(inner.height()) / is.height());
        if (limit) k = std::min(k, 1.0);
        QSize s(std::max(1, int(is.width() * k)), std::max(1, int(is.height() * k)));
        return s;
    };
    if (align < kAlignStretch) {
        p.drawImage(place(is), image);
    } else if (align == kAlignStretch) {
        p.drawImage(inner, image);
    } else if (align == kAlignFitNoEnlarge || align == kAlignFit) {
        QSize s = fitted(align == kAlignFitNoEnlarge);
        QRect r(inner.left() + (inner.width() - s.width()) / 2,
                inner.top() + (inner.height() - s.height()) / 2, s.width(), s.height());
        p.drawImage(r, image);
    } else {
        QSize s = align == kAlignTile ? is : fitted(false);
        QImage tile =
            s == is ? image : image.scaled(s, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        for (int y = inner.top(); y <= inner.bottom(); y += s.height())
            for (int x = inner.left(); x <= inner.right(); x += s.width())
                p.drawImage(x, y, tile);
    }
    p.restore();
}

// The table settings' ruled-lines option (1: every cell side drawn with the border pen), read
// when the settings record carries it and 0 otherwise.
template <class Settings>
int ruledLinesOf(const Settings* s) {
    if constexpr (requires { s->ruledLines; })
        return s ? int(s->ruledLines) : 0;
    else
        return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// What one paint covers

// The rows and columns on screen that meet the painted area, their cells (one fetch each, kept
// for this paint only) and the merged blocks the cells belong to.
struct Grid::Screen {
    struct Span {
        int index, pos, size;  // row or column, its edge and its size in pixels
    };
    // The block's origin: the cell that holds its content and its background.
    struct Origin {
        const Cell* cell;
        bool fetched;  // false: the data source could not supply it
    };

    Screen(const GridGeometry& geometry, const QRegion& region);

    // A cell's part of the region: the fixed rows and columns stay put, the rest scrolls
    // beneath them, so a cell never paints over the quadrant of another kind.
    QRegion quadrantClip(int row, int column) const;
    QRect spanRect(size_t i, size_t j) const {
        return QRect(columns[j].pos, rows[i].pos, columns[j].size, rows[i].size);
    }
    // The whole block's rectangle (the cell's own when it stands alone).
    QRect blockRect(size_t i, size_t j) const;
    bool fixedBlock(const Block& b) const { return b.top < fr || b.left < fc; }
    Origin origin(const Block& b);

    const GridGeometry g;
    const binding::DataSource* ds;
    const QRegion& region;
    const QRect area;
    const int fr, fc, fRight, fBottom, vw, vh;
    std::vector<Span> rows, columns;
    int lastRight;            // the right edge of the last column, for the title row's background
    std::vector<Cell> cells;  // row-major over rows x columns
    std::vector<char> fetched;
    std::vector<Block> blocks;
    std::map<std::pair<int, int>, Cell> offScreen;  // origins outside the area, fetched once
};

Grid::Screen::Screen(const GridGeometry& geometry, const QRegion& painted)
    : g(geometry),
      ds(geometry.frame().source),
      region(painted),
      area(painted.boundingRect()),
      fr(geometry.fixedRows()),
      fc(geometry.fixedColumns()),
      fRight(geometry.fixedRight()),
      fBottom(geometry.fixedBottom()),
      vw(geometry.width()),
      vh(geometry.height()) {
    const int nr = g.rows(), nc = g.columns();
    const int vpos = g.frame().vertical, hpos = g.frame().horizontal;
    int y = g.headerRowPx();
    for (int r = 0; r < fr && r < nr; ++r) {
        int h = g.rowPx(r);
        if (h > 0 && y + h > area.top() && y <= area.bottom()) rows.push_back({r, y, h});
        y += h;
    }
    y = fBottom;
    for (int r = fr + vpos, e = walkEnd(r, nr); r < e && y <= area.bottom() && y < vh; ++r) {
        int h = g.rowPx(r);
        if (h > 0 && y + h > area.top()) rows.push_back({r, y, h});
        y += h;
    }
    int x = g.headerColumnPx();
    for (int c = 0; c < fc && c < nc; ++c) {
        int w = g.columnPx(c);
        if (w > 0 && x + w > area.left() && x <= area.right()) columns.push_back({c, x, w});
        x += w;
    }
    x = fRight;
    for (int c = fc + hpos, e = walkEnd(c, nc); c < e && x <= area.right() && x < vw; ++c) {
        int w = g.columnPx(c);
        if (w > 0 && x + w > area.left()) columns.push_back({c, x, w});
        x += w;
    }
    lastRight = fRight;
    for (int c = fc + hpos, e = walkEnd(c, nc); c < e && lastRight < vw; ++c)
        lastRight += g.columnPx(c);

    // One fetch per cell on screen in the area; nothing is kept beyond this paint.
    const size_t n = columns.size();
    cells.resize(rows.size() * n);
    fetched.assign(cells.size(), 0);
    blocks.resize(cells.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        for (size_t j = 0; j < n; ++j) {
            const size_t k = i * n + j;
            const int r = rows[i].index, c = columns[j].index;
            fetched[k] = ds->GetCell(&cells[k], r, c, true);
            blocks[k] = (cells[k].flags & kMergedMask) ? g.mergedBlock(r, c) : Block{r, c, r, c};
        }
    }
}

QRegion Grid::Screen::quadrantClip(int row, int column) const {
    bool fixedRow = row < fr, fixedCol = column < fc;
    QRegion q = region;
    if (!fixedRow && !fixedCol)
        q &= QRect(QPoint(fRight, fBottom), QPoint(vw - 1, vh - 1));
    else if (fixedRow && !fixedCol)
        q &= QRect(QPoint(fRight, 0), QPoint(vw - 1, vh - 1));
    else if (!fixedRow && fixedCol)
        q &= QRect(QPoint(0, fBottom), QPoint(vw - 1, vh - 1));
    return q;
}

QRect Grid::Screen::blockRect(size_t i, size_t j) const {
    const Block& b = blocks[i * columns.size() + j];
    return b.top == b.bottom && b.left == b.right ? spanRect(i, j) : g.blockRect(b);
}

Grid::Screen::Origin Grid::Screen::origin(const Block& b) {
    auto row =
        std::find_if(rows.begin(), rows.end(), [&](const Span& s) { return s.index == b.top; });
    auto col = std::find_if(columns.begin(), columns.end(),
                            [&](const Span& s) { return s.index == b.left; });
    if (row != rows.end() && col != columns.end()) {
        const size_t k =
            size_t(row - rows.begin()) * columns.size() + size_t(col - columns.begin());
        return {&cells[k], fetched[k] != 0};
    }
    auto [it, added] = offScreen.try_emplace({b.top, b.left});
    if (added && !ds->GetCell(&it->second, b.top, b.left, true)) it->second = Cell();
    return {&it->second, true};
}

// ---------------------------------------------------------------------------------------------
// Rendering

void Grid::paintEvent(QPaintEvent* event) {
    if (canvas_.size() != viewport()->size() || canvas_.isNull()) {
        canvas_ = QImage(viewport()->size().expandedTo(QSize(1, 1)), QImage::Format_RGB32);
        dirty_ = QRegion(canvas_.rect());
    }
    if (changedUnseen_) {
        changedUnseen_ = false;
        dirty_ = QRegion(canvas_.rect());
        checkSelectionAfterCellChange();
    }
    QRegion need = dirty_ & event->region();
    if (!need.isEmpty()) {
        QPainter cp(&canvas_);
        paintCells(cp, need);
        dirty_ -= need;
        rendered_ += need;
    }
    QPainter p(viewport());
    for (const QRect& r : event->region())
        p.drawImage(r.topLeft(), canvas_, r);
    drawOverlay(p, event->region());
    drawPreedit(p);
}

void Grid::paintCells(QPainter& p, const QRegion& region) {
    p.save();
    p.setClipRegion(region);
    const GridGeometry g = cellGeometry();
    if (!g.isBound() || g.rows() <= 0 || g.columns() <= 0) {
        // An empty table shows no title row either, although its columns exist.
        for (const QRect& r : region)
            p.fillRect(r, fromColorRef(backColor_));
        p.restore();
        return;
    }
    Screen s(g, region);
    const QRegion covered = paintBackgrounds(p, s);
    for (const QRect& r : region - covered)
        p.fillRect(r, fromColorRef(backColor_));
    if (hasOption(kShowHeaders))
        paintHeaders(p, g, s.area);
    else
        paintEdgeBorders(p, s);
    paintContentsAndBorders(p, s);
    p.restore();
}

// The headers' and the cells' backgrounds, merged blocks filled once from their origin. Returns
// the area they cover.
QRegion Grid::paintBackgrounds(QPainter& p, Screen& s) {
    QRegion covered;
    if (hasOption(kShowHeaders)) {
        const QColor face = buttonFace();
        const int hdrW = s.g.headerColumnPx(), hdrH = s.g.headerRowPx();
        QRect title(QPoint(0, 0), QPoint(s.lastRight - 1, hdrH - 1));
        p.fillRect(title, face);
        covered += title;
        for (const Screen::Span& rs : s.rows) {
            QRect box(0, rs.pos, hdrW, rs.size);
            if (rs.index >= s.fr) {
                p.save();
                p.setClipRegion(s.region & QRect(QPoint(0, s.fBottom), QPoint(s.vw - 1, s.vh - 1)));
                p.fillRect(box, face);
                p.restore();
            } else {
                p.fillRect(box, face);
            }
            covered += box;
        }
    }
    std::set<std::pair<int, int>> drawn;
    const size_t n = s.columns.size();
    for (size_t i = 0; i < s.rows.size(); ++i) {
        for (size_t j = 0; j < n; ++j) {
            const Block& b = s.blocks[i * n + j];
            if (!drawn.insert({b.top, b.left}).second) continue;
            const QRect rect = s.blockRect(i, j);
            const QRegion clip = s.quadrantClip(s.rows[i].index, s.columns[j].index);
            p.save();
            p.setClipRegion(clip);
            p.fillRect(rect, cellBackground(*s.origin(b).cell, s.fixedBlock(b)));
            p.restore();
            covered += clip & rect;
        }
    }
    return covered;
}

// Without headers, the row above the first one shown and the column left of it still lend their
// bottom and right borders to the top and left edges.
void Grid::paintEdgeBorders(QPainter& p, const Screen& s) {
    const int vpos = s.g.frame().vertical, hpos = s.g.frame().horizontal;
    if (s.area.top() <= layout_.toDeviceY(4) && s.fr == 0 && vpos > 0) {
        for (const Screen::Span& cs : s.columns) {
            Cell above;
            if (!s.ds->GetCell(&above, vpos - 1, cs.index, false)) continue;
            QRect r(cs.pos, -s.g.rowPx(vpos - 1) + 0, cs.size, s.g.rowPx(vpos - 1));
            r.moveBottom(0);
            paintBorders(p, above, vpos - 1, cs.index, r, false, false);
        }
    }
    if (s.area.left() <= layout_.toDeviceX(4) && s.fc == 0 && hpos > 0) {
        for (const Screen::Span& rs : s.rows) {
            Cell before;
            if (!s.ds->GetCell(&before, rs.index, hpos - 1, false)) continue;
            QRect r(0, rs.pos, s.g.columnPx(hpos - 1), rs.size);
            r.moveRight(0);
            paintBorders(p, before, rs.index, hpos - 1, r, false, false);
        }
    }
}

// Each block's content once, from its origin, and each cell's own borders over it, cell by cell.
void Grid::paintContentsAndBorders(QPainter& p, Screen& s) {
    std::set<std::pair<int, int>> drawn;
    const size_t n = s.columns.size();
    for (size_t i = 0; i < s.rows.size(); ++i) {
        for (size_t j = 0; j < n; ++j) {
            const size_t k = i * n + j;
            const int r = s.rows[i].index, c = s.columns[j].index;
            const Block& b = s.blocks[k];
            p.save();
            p.setClipRegion(s.quadrantClip(r, c));
            if (drawn.insert({b.top, b.left}).second) {
                // A cell the data source cannot supply draws with the default attributes.
                const Screen::Origin o = s.origin(b);
                if (o.fetched) paintCellContent(p, *o.cell, s.blockRect(i, j));
            }
            paintBorders(p, s.cells[k], r, c, s.spanRect(i, j), !hasOption(kShowHeaders),
                         r < s.fr || c < s.fc);
            p.restore();
        }
    }
}

void Grid::paintHeaders(QPainter& p, const GridGeometry& g, const QRect& area) {
    const int fr = g.fixedRows(), fc = g.fixedColumns(), nr = g.rows(), nc = g.columns();
    const int hdrW = g.headerColumnPx(), hdrH = g.headerRowPx();
    const int fRight = g.fixedRight(), fBottom = g.fixedBottom();
    const int vw = g.width(), vh = g.height();
    const int hpos = g.frame().horizontal, vpos = g.frame().vertical;
    const QFont f = headerFont(layout_);
    p.setFont(f);
    p.setPen(Qt::black);
    const QFontMetrics fm(f);
    const int em = f.pixelSize();

    if (area.top() < hdrH && area.left() < hdrW) {
        // The corner box.
        hLine(p, 0, hdrW - 1, 0, kHeaderShadow);
        hLine(p, 0, hdrW - 1, hdrH - 1, kHeaderShadow);
        vLine(p, 0, 0, hdrH - 1, kHeaderShadow);
        vLine(p, hdrW - 1, 0, hdrH - 1, kHeaderShadow);
        hLine(p, 1, hdrW - 2, 1, Qt::white);
        vLine(p, 1, 1, hdrH - 2, Qt::white);
    }
    if (area.top() < hdrH) {
        auto titleBox = [&](int c, int x) {
            int w = g.columnPx(c);
            if (w <= 0 || x + w <= area.left() || x > area.right()) return;
            QRect box(x, 0, w, hdrH);
            const QString name = platform::fromGbk(dataSource()->ColumnName(c));
            drawClippedLine(p, box, name, fm.horizontalAdvance(name), em);
            vLine(p, x, 1, hdrH - 2, Qt::white);
            hLine(p, x, x + w - 1, 0, kHeaderShadow);
            vLine(p, x + w - 1, 0, hdrH - 1, kHeaderShadow);
            hLine(p, x, x + w - 1, hdrH - 1, kHeaderShadow);
        };
        int x = hdrW;
        for (int c = 0; c < fc && c < nc; ++c) {
            titleBox(c, x);
            x += g.columnPx(c);
        }
        p.save();
        p.setClipRegion(p.clipRegion() & QRect(QPoint(fRight, 0), QPoint(vw - 1, vh - 1)));
        x = fRight;
        for (int c = fc + hpos, e = walkEnd(c, nc); c < e && x < vw && x <= area.right(); ++c) {
            titleBox(c, x);
            x += g.columnPx(c);
        }
        p.restore();
    }
    if (area.left() < hdrW) {
        auto numberBox = [&](int r, int y) {
            int h = g.rowPx(r);
            if (h <= 0 || y + h <= area.top() || y > area.bottom()) return;
            QRect box(0, y, hdrW, h);
            const QString number = QString::number(r + 1);
            drawClippedLine(p, box, number, fm.horizontalAdvance(number), em);
            hLine(p, 0, hdrW - 1, y, Qt::white);
            vLine(p, hdrW - 1, y, y + h - 1, kHeaderShadow);
            hLine(p, 0, hdrW - 1, y + h - 1, kHeaderShadow);
            vLine(p, 0, y, y + h - 1, kHeaderShadow);
        };
        int y = hdrH;
        for (int r = 0; r < fr && r < nr; ++r) {
            numberBox(r, y);
            y += g.rowPx(r);
        }
        p.save();
        p.setClipRegion(p.clipRegion() & QRect(QPoint(0, fBottom), QPoint(vw - 1, vh - 1)));
        y = fBottom;
        for (int r = fr + vpos, e = walkEnd(r, nr); r < e && y < vh && y <= area.bottom(); ++r) {
            numberBox(r, y);
            y += g.rowPx(r);
        }
        p.restore();
    }
}

void Grid::paintCellContent(QPainter& p, const Cell& cell, const QRect& rect) {
    ContentKind kind = cell.Kind();
    if (kind == ContentKind::RawBytes) return;
    if (kind == ContentKind::Text &&
        cell.HasFlag(kDiagonalDown | kDiagonalCross | kDiagonalSplit)) {
        p.save();
        QPen pen(fromColorRef(borderColor_), 0);
        p.setPen(pen);
        QPoint tl = rect.topLeft(), br = rect.bottomRight();
        if (cell.HasFlag(kDiagonalDown)) {
            p.drawLine(tl, br);
        } else if (cell.HasFlag(kDiagonalCross)) {
            p.drawLine(tl, br);
            p.drawLine(rect.topRight(), rect.bottomLeft());
        } else {
            p.drawLine(tl, QPoint(rect.right(), rect.center().y()));
            p.drawLine(tl, QPoint(rect.center().x(), rect.bottom()));
        }
        p.restore();
    }
    const int mx = layout_.toDeviceX(cell.margin), my = layout_.toDeviceY(cell.margin);
    QRect inner = rect.adjusted(mx, my, -mx, -my);
    if (inner.width() <= 0 || inner.height() <= 0) return;
    const int align = int(cell.flags & kAlignMask);
    if (kind == ContentKind::Text) {
        std::string text = cell.DisplayText();
        if (text.empty()) return;
        QString s = displayString(text);
        QFont f = cellFont(cell);
        p.save();
        p.setFont(f);
        p.setPen(fromColorRef(cell.textColor));
        p.setClipRect(inner, Qt::IntersectClip);
        int h = Qt::AlignLeft, v = Qt::AlignTop;
        if (align == 2 || align == 5 || align == 8) h = Qt::AlignHCenter;
        if (align == 3 || align == 6 || align == 9) h = Qt::AlignRight;
        if (align >= 4 && align <= 6) v = Qt::AlignVCenter;
        if (align >= 7 && align <= 9) v = Qt::AlignBottom;
        QFontMetrics fm(f);
        const int width = fm.horizontalAdvance(s);
        if (!s.contains(QChar('\n')) && width < inner.width())
            drawSingleLine(p, inner, s, width, h, v, f.pixelSize());
        else
            drawWrappedLines(p, inner, s, h, f.pixelSize());
        p.restore();
        return;
    }
    const Picture* pic = cell.GetPicture();
    const QImage* img = pic ? qtImageOf(pic) : nullptr;
    if (!img || img->isNull()) return;
    drawPicture(p, *img, inner, align);
}

void Grid::paintBorders(QPainter& p, const Cell& cell, int row, int column, const QRect& rect,
                        bool allSides, bool fixed) {
    if (rect.width() <= 0 || rect.height() <= 0) return;
    const uint32_t f = cell.flags;
    const bool ruled = dataSource() && ruledLinesOf(dataSource()->Settings()) == 1;
    auto pen = [&](uint32_t borderBit, QColor* c) {
        if ((f & borderBit) || ruled) {
            *c = fromColorRef(borderColor_);
            return true;
        }
        if (renderMode_ == 0 && hasOption(kShowGridLines)) {
            *c = fixed ? kGridLineFixed : kGridLine;
            return true;
        }
        return false;
    };
    QColor c;
    const int l = rect.left(), t = rect.top(), r = rect.right(), b = rect.bottom();
    if (!(f & kMergedRight) && pen(kBorderRight, &c)) vLine(p, r, t, b, c);
    if (!(f & kMergedDown) && pen(kBorderBottom, &c)) hLine(p, l, r, b, c);
    if (allSides) {
        if (column == 0 && !(f & kMergedLeft) && pen(kBorderLeft, &c)) vLine(p, l, t, b, c);
        if (row == 0 && !(f & kMergedUp) && pen(kBorderTop, &c)) hLine(p, l, r, t, c);
    }
}

QColor Grid::cellBackground(const Cell& cell, bool fixed) const {
    if (fixed && renderMode_ == 0) return buttonFace();
    return fromColorRef(cell.backColor == kInheritBackColor ? backColor_ : cell.backColor);
}

QFont Grid::cellFont(const Cell& cell) const {
    QFont f(platform::fromGbk(std::string(cell.GetFontFace())));
    f.setPixelSize(std::max(1, layout_.toDeviceY(cell.fontHeight)));
    f.setBold(cell.HasFlag(kBold));
    f.setItalic(cell.HasFlag(kItalic));
    f.setUnderline(cell.HasFlag(kUnderline));
    f.setStrikeOut(cell.HasFlag(kStrikeOut));
    f.setStyleStrategy(QFont::PreferQuality);
    return f;
}

// ---------------------------------------------------------------------------------------------
// The overlay

QRect Grid::outlineRect() const {
    if (!selectionValid()) return QRect();
    int top = std::min(anchorRow_, endRow_), bottom = std::max(anchorRow_, endRow_);
    int left = std::min(anchorColumn_, endColumn_), right = std::max(anchorColumn_, endColumn_);
    return cellGeometry().blockRect(top, left, bottom, right);
}

void Grid::drawOverlay(QPainter& p, const QRegion& region) {
    p.save();
    p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    drawnOutline_ = QRect();
    const GridGeometry g = cellGeometry();
    if (outlineShown_ && g.isBound() && g.rows() > 0 && g.columns() > 0) {
        QRect o = outlineRect();
        if (o.isValid()) {
            // A 2-pixel frame, its left and top edges one pixel inside the cells, never over the
            // headers or the fixed cells. Bands do not overlap, so no pixel is inverted twice.
            p.setClipRegion(region & g.scrolledArea());
            int l = o.left(), t = o.top(), r = o.right() + 1, b = o.bottom() + 1;
            p.fillRect(QRect(QPoint(l, t), QPoint(r, t + 1)), Qt::white);
            p.fillRect(QRect(QPoint(l, b - 1), QPoint(r, b)), Qt::white);
            if (b - 2 >= t + 2) {
                p.fillRect(QRect(QPoint(l, t + 2), QPoint(l + 1, b - 2)), Qt::white);
                p.fillRect(QRect(QPoint(r - 1, t + 2), QPoint(r, b - 2)), Qt::white);
            }
            drawnOutline_ = QRect(QPoint(l, t), QPoint(r, b));
        }
    }
    drawnResizeLine_ = QRect();
    if (resize_.active) {
        p.setClipRegion(region);
        QPen pen(Qt::white, 1, Qt::DotLine);
        pen.setCosmetic(true);
        p.setPen(pen);
        if (resize_.row >= 0) {
            int right = g.columnLeft(g.columns() - 1) + g.columnPx(g.columns() - 1);
            p.drawLine(0, resize_.line, right, resize_.line);
            drawnResizeLine_ = QRect(0, resize_.line, right + 1, 1);
        } else {
            int bottom = g.rowTop(g.rows() - 1) + g.rowPx(g.rows() - 1);
            p.drawLine(resize_.line, 0, resize_.line, bottom);
            drawnResizeLine_ = QRect(resize_.line, 0, 1, bottom + 1);
        }
    }
    p.restore();
}

void Grid::updateOutline() {
    // The outline is an overlay: the screen is composed again from the kept image where the
    // old and the new outline lie, without rendering a cell.
    auto frame = [](const QRect& r) {
        if (!r.isValid()) return QRegion();
        QRect o = r.adjusted(-2, -2, 2, 2), in = r.adjusted(3, 3, -3, -3);
        return in.isValid() ? QRegion(o) - QRegion(in) : QRegion(o);
    };
    QRegion area = frame(drawnOutline_);
    if (outlineShown_) area += frame(outlineRect());
    area &= QRegion(viewport()->rect());
    if (!area.isEmpty()) viewport()->update(area);
}

}  // namespace grid
