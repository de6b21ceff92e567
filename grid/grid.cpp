#include "grid/grid.h"

#include <QApplication>
#include <QClipboard>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "binding/data_source.h"
#include "grid/cell.h"
#include "grid/cell_editor.h"
#include "grid/qt_picture.h"
#include "platform/qt_text.h"

namespace grid {

namespace {

// "1234567": the widest row number the header column is measured for.
constexpr char kHeaderSample[] = "1234567";
// Header font height and the padding added around the measured sample, 0.1 mm.
constexpr int kHeaderFontHeight = 40;
constexpr int kHeaderPadding = 18;
// Boundary hit tolerance each way, device pixels.
constexpr int kBoundaryTolerance = 2;
// Smallest size a drag can give a row or column, 0.1 mm.
constexpr int kMinDraggedSize = 20;
// Page steps of the scroll bars.
constexpr int kVerticalPage = 10;
constexpr int kHorizontalPage = 5;
// Gives up walking row or column edges this far outside the viewport, so that no lookup costs
// more than a few screens even on a million rows.
constexpr int kWalkMargin = 2;
constexpr int kWalkMaxSteps = 100000;
// The end of a walk over the rows or columns of the screen from `first`: rows of no height (a
// provider may report 0) take no room, so without this cap a screen of them would walk the whole
// table.
int walkEnd(int first, int count) {
    return int(std::min<int64_t>(count, int64_t(first) + kWalkMaxSteps));
}

QColor fromColorRef(uint32_t c) {
    return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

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

// Stored texts use CR LF between lines; the editor and Qt's text layout use LF.
QString displayString(const std::string& gbk) {
    QString s = platform::fromGbk(gbk);
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    s.replace(QChar('\r'), QChar('\n'));
    return s;
}

// One line of text placed in a box as tall as the font height asked for. The cell sizes were made
// for faces whose ascent and descent add up to that height; the CJK faces installed here reserve
// half as much again for their line, so the baseline is placed from the height asked for (86 % of
// it above the baseline, as in the face the sizes were made for) rather than from the face's own
// ascent, which would push the text out of its cell.
void drawSingleLine(QPainter& p, const QRect& r, const QString& s, int width, int hAlign,
                    int vAlign, int em) {
    const int ascent = (em * 86 + 99) / 100;
    int x = r.left();
    if (hAlign == Qt::AlignHCenter) x = r.left() + (r.width() - width) / 2;
    if (hAlign == Qt::AlignRight) x = r.right() + 1 - width;
    int baseline = r.top() + ascent;
    if (vAlign == Qt::AlignVCenter) baseline = r.top() + (r.height() - em) / 2 + ascent;
    if (vAlign == Qt::AlignBottom) baseline = r.bottom() + 1 - (em - ascent);
    p.drawText(QPoint(x, baseline), s);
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
// Construction

Grid::Grid(QWidget* parent) : QAbstractScrollArea(parent) {
    platform::installFontSubstitutions();
    installQtPictureDecoder();
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    viewport()->setAttribute(Qt::WA_NoSystemBackground);
    viewport()->setMouseTracking(true);
    viewport()->setCursor(Qt::ArrowCursor);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    verticalScrollBar()->setRange(0, 0);
    horizontalScrollBar()->setRange(0, 0);
    verticalScrollBar()->setSingleStep(1);
    verticalScrollBar()->setPageStep(kVerticalPage);
    horizontalScrollBar()->setSingleStep(1);
    horizontalScrollBar()->setPageStep(kHorizontalPage);
    // Scrolling with the bars first writes an open edit back.
    connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] { CloseEditor(true); });
    connect(horizontalScrollBar(), &QScrollBar::actionTriggered, this,
            [this] { CloseEditor(true); });
    layout_.setDpi(logicalDpiX(), logicalDpiY());
    measureHeaders();
}

Grid::~Grid() {
    if (CellEditor* e = editor_) {
        editor_ = nullptr;
        e->abandon();
        delete e;
    }
    Attach(nullptr);
}

void Grid::measureHeaders() {
    // Measured once at 100 %, in the header font, like the number column's widest text.
    GridLayout one(layout_.dpiX(), layout_.dpiY());
    QFont f(platform::fromGbk(kDefaultFontFace));
    f.setPixelSize(std::max(1, one.toDeviceY(kHeaderFontHeight)));
    QFontMetrics fm(f);
    headerColumnWidth_ =
        one.toLogicalX(fm.horizontalAdvance(QString::fromLatin1(kHeaderSample))) + kHeaderPadding;
    headerRowHeight_ = one.toLogicalY(fm.height()) + kHeaderPadding;
}

// ---------------------------------------------------------------------------------------------
// Table access

bool Grid::isBound() const {
    return dataSource() != nullptr && dataSource()->provider() != nullptr;
}
int Grid::rows() const {
    return dataSource() ? dataSource()->RowCount() : 0;
}
int Grid::columns() const {
    return dataSource() ? dataSource()->ColumnCount() : 0;
}
int Grid::fixedRows() const {
    return dataSource() ? dataSource()->FixedRowCount() : 0;
}
int Grid::fixedColumns() const {
    return dataSource() ? dataSource()->FixedColumnCount() : 0;
}
int Grid::rowPx(int row) const {
    return dataSource() ? layout_.toDeviceY(dataSource()->RowHeight(row)) : 0;
}
int Grid::columnPx(int column) const {
    return dataSource() ? layout_.toDeviceX(dataSource()->ColumnWidth(column)) : 0;
}
int Grid::headerColumnPx() const {
    return hasOption(kShowHeaders) ? layout_.toDeviceX(headerColumnWidth_) : 0;
}
int Grid::headerRowPx() const {
    return hasOption(kShowHeaders) ? layout_.toDeviceY(headerRowHeight_) : 0;
}

int Grid::fixedRight() const {
    int x = headerColumnPx();
    for (int c = 0, n = fixedColumns(); c < n; ++c)
        x += columnPx(c);
    return x;
}

int Grid::fixedBottom() const {
    int y = headerRowPx();
    for (int r = 0, n = fixedRows(); r < n; ++r)
        y += rowPx(r);
    return y;
}

int Grid::columnLeft(int column) const {
    int fc = fixedColumns();
    if (column < fc) {
        int x = headerColumnPx();
        for (int c = 0; c < column; ++c)
            x += columnPx(c);
        return x;
    }
    const int far = kWalkMargin * std::max(1, viewport()->width()) + 1;
    int first = fc + hpos_;
    int x = fixedRight();
    int steps = 0;
    if (column >= first) {
        for (int c = first; c < column; ++c) {
            x += columnPx(c);
            if (x > far || ++steps > kWalkMaxSteps) return std::max(x, far);
        }
    } else {
        for (int c = column; c < first; ++c) {
            x -= columnPx(c);
            if (x < -far || ++steps > kWalkMaxSteps) return std::min(x, -far);
        }
    }
    return x;
}

int Grid::rowTop(int row) const {
    int fr = fixedRows();
    if (row < fr) {
        int y = headerRowPx();
        for (int r = 0; r < row; ++r)
            y += rowPx(r);
        return y;
    }
    const int far = kWalkMargin * std::max(1, viewport()->height()) + 1;
    int first = fr + vpos_;
    int y = fixedBottom();
    int steps = 0;
    if (row >= first) {
        for (int r = first; r < row; ++r) {
            y += rowPx(r);
            if (y > far || ++steps > kWalkMaxSteps) return std::max(y, far);
        }
    } else {
        for (int r = row; r < first; ++r) {
            y -= rowPx(r);
            if (y < -far || ++steps > kWalkMaxSteps) return std::min(y, -far);
        }
    }
    return y;
}

void Grid::mergedBlock(int row, int column, int* top, int* left, int* bottom, int* right) const {
    int t = row, l = column;
    const binding::DataSource* ds = dataSource();
    if (ds) {
        int steps = 0;
        uint32_t f = ds->CellFlags(t, l);
        // Towards the origin, then out to the far corner. The step cap keeps a malformed set of
        // merge flags (a cycle of MergedLeft and MergedRight, say) from hanging the view.
        while ((f & (kMergedLeft | kMergedUp)) && steps++ < kWalkMaxSteps) {
            if ((f & kMergedLeft) && l > 0)
                --l;
            else if ((f & kMergedUp) && t > 0)
                --t;
            else
                break;
            f = ds->CellFlags(t, l);
        }
        int b = t, r = l;
        uint32_t g = f;
        int cols = ds->ColumnCount(), rowsN = ds->RowCount();
        while ((g & kMergedRight) && r + 1 < cols && steps++ < kWalkMaxSteps)
            g = ds->CellFlags(t, ++r);
        g = f;
        while ((g & kMergedDown) && b + 1 < rowsN && steps++ < kWalkMaxSteps)
            g = ds->CellFlags(++b, l);
        *top = t;
        *left = l;
        *bottom = b;
        *right = r;
        return;
    }
    *top = *bottom = row;
    *left = *right = column;
}

QRect Grid::cellRect(int row, int column) const {
    int t, l, b, r;
    mergedBlock(row, column, &t, &l, &b, &r);
    int x0 = columnLeft(l), y0 = rowTop(t);
    int x1 = columnLeft(r) + columnPx(r), y1 = rowTop(b) + rowPx(b);
    return QRect(QPoint(x0, y0), QPoint(x1 - 1, y1 - 1));
}

QRect Grid::scrolledArea() const {
    return QRect(QPoint(fixedRight(), fixedBottom()),
                 QPoint(viewport()->width() - 1, viewport()->height() - 1));
}

// ---------------------------------------------------------------------------------------------
// Display settings

void Grid::bind(binding::DataSource* source) {
    Attach(source);
    recomputeScrollBars(true);
    selectFirstCell();
    repaintAll();
}

void Grid::setBorderColor(uint32_t color) {
    if (color == borderColor_) return;
    borderColor_ = color;
    repaintAll();
}

void Grid::setBackColor(uint32_t color) {
    if (color == backColor_) return;
    backColor_ = color;
    repaintAll();
}

void Grid::setZoom(int zoomX, int zoomY) {
    if (zoomX == layout_.zoomX() && zoomY == layout_.zoomY()) return;
    CloseEditor(true);
    layout_.setZoom(zoomX, zoomY);
    repaintAll();
}

void Grid::setOptions(uint32_t options) {
    uint32_t changed = options ^ options_;
    options_ = options;
    if (changed & 0xE) repaintAll();
}

// ---------------------------------------------------------------------------------------------
// Scroll bars and scrolling

void Grid::recomputeScrollBars(bool resetPositions) {
    if (CellEditor* e = editor_) {
        // The table changed under the editor: its row and column may name another cell now.
        editor_ = nullptr;
        e->abandon();
    }
    int hmax = 0, vmax = 0;
    if (isBound()) {
        hmax = std::max(0, columns() - fixedColumns() - 1);
        vmax = std::max(0, rows() - fixedRows() - 1);
    }
    int h = resetPositions ? 0 : std::min(hpos_, hmax);
    int v = resetPositions ? 0 : std::min(vpos_, vmax);
    settingBars_ = true;
    horizontalScrollBar()->setRange(0, hmax);
    verticalScrollBar()->setRange(0, vmax);
    horizontalScrollBar()->setValue(h);
    verticalScrollBar()->setValue(v);
    settingBars_ = false;
    if (h != hpos_ || v != vpos_) {
        hpos_ = h;
        vpos_ = v;
        repaintAll();
    }
}

void Grid::setPositions(int h, int v) {
    settingBars_ = true;
    horizontalScrollBar()->setValue(h);
    verticalScrollBar()->setValue(v);
    settingBars_ = false;
}

void Grid::scrollContentsBy(int, int) {
    if (settingBars_) return;
    scrollTo(horizontalScrollBar()->value(), verticalScrollBar()->value());
}

void Grid::scrollTo(int horizontal, int vertical) {
    int h = horizontal < 0 ? hpos_ : std::min(horizontal, horizontalScrollBar()->maximum());
    int v = vertical < 0 ? vpos_ : std::min(vertical, verticalScrollBar()->maximum());
    h = std::max(h, 0);
    v = std::max(v, 0);
    if (h == hpos_ && v == vpos_) {
        setPositions(h, v);
        return;
    }
    CloseEditor(false);
    const int w = viewport()->width(), ht = viewport()->height();
    if (h != hpos_) {
        int fc = fixedColumns();
        int a = std::min(h, hpos_), b = std::max(h, hpos_);
        long dx = 0;
        for (int c = fc + a, e = walkEnd(fc + a, fc + b); c < e && dx <= w; ++c)
            dx += columnPx(c);
        if (h > hpos_) dx = -dx;
        hpos_ = h;
        int left = fixedRight();
        scrollImage(int(dx), 0, QRect(QPoint(left, 0), QPoint(w - 1, ht - 1)));
    }
    if (v != vpos_) {
        int fr = fixedRows();
        int a = std::min(v, vpos_), b = std::max(v, vpos_);
        long dy = 0;
        for (int r = fr + a, e = walkEnd(fr + a, fr + b); r < e && dy <= ht; ++r)
            dy += rowPx(r);
        if (v > vpos_) dy = -dy;
        vpos_ = v;
        int top = fixedBottom();
        scrollImage(0, int(dy), QRect(QPoint(0, top), QPoint(w - 1, ht - 1)));
    }
    setPositions(hpos_, vpos_);
    // The kept image moved; the screen is composed from it again (no cell is fetched for that).
    viewport()->update();
}

void Grid::scrollImage(int dx, int dy, const QRect& band) {
    if (band.isEmpty()) return;
    QRect b = band & canvas_.rect();
    if (b.isEmpty()) return;
    if (std::abs(dx) >= b.width() || std::abs(dy) >= b.height()) {
        dirty_ += b;
        return;
    }
    // Move the pixels inside the band; what comes into view is rendered afresh.
    const int bpl = canvas_.bytesPerLine();
    const int bpp = 4;
    uchar* bits = canvas_.bits();
    if (dy != 0) {
        int rowsToMove = b.height() - std::abs(dy);
        size_t len = size_t(b.width()) * bpp;
        if (dy < 0) {
            for (int i = 0; i < rowsToMove; ++i) {
                int dst = b.top() + i, src = dst - dy;
                std::memmove(bits + dst * bpl + b.left() * bpp, bits + src * bpl + b.left() * bpp,
                             len);
            }
        } else {
            for (int i = rowsToMove - 1; i >= 0; --i) {
                int dst = b.top() + dy + i, src = b.top() + i;
                std::memmove(bits + dst * bpl + b.left() * bpp, bits + src * bpl + b.left() * bpp,
                             len);
            }
        }
    }
    if (dx != 0) {
        int colsToMove = b.width() - std::abs(dx);
        size_t len = size_t(colsToMove) * bpp;
        for (int y = b.top(); y <= b.bottom(); ++y) {
            uchar* line = bits + y * bpl;
            if (dx < 0)
                std::memmove(line + b.left() * bpp, line + (b.left() - dx) * bpp, len);
            else
                std::memmove(line + (b.left() + dx) * bpp, line + b.left() * bpp, len);
        }
    }
    // Pending repaints inside the band move with it; the uncovered strip is new.
    QRegion inBand = dirty_ & b;
    dirty_ -= b;
    dirty_ += inBand.translated(dx, dy) & b;
    QRect uncovered;
    if (dy < 0) uncovered = QRect(b.left(), b.bottom() + dy + 1, b.width(), -dy);
    if (dy > 0) uncovered = QRect(b.left(), b.top(), b.width(), dy);
    if (dx < 0) uncovered = QRect(b.right() + dx + 1, b.top(), -dx, b.height());
    if (dx > 0) uncovered = QRect(b.left(), b.top(), dx, b.height());
    dirty_ += uncovered;
}

Grid::VisibleRange Grid::visibleRange(int horizontal, int vertical) const {
    VisibleRange v{};
    const int w = viewport()->width(), h = viewport()->height();
    int nc = columns(), nr = rows();
    v.firstColumn = fixedColumns() + horizontal;
    v.lastColumn = v.firstColumn;
    int x = fixedRight();
    for (int c = v.firstColumn, e = walkEnd(c, nc); c < e; ++c) {
        x += columnPx(c);
        if (x > w) break;
        v.lastColumn = c;
    }
    v.firstRow = fixedRows() + vertical;
    v.lastRow = v.firstRow;
    int y = fixedBottom();
    for (int r = v.firstRow, e = walkEnd(r, nr); r < e; ++r) {
        y += rowPx(r);
        if (y > h) break;
        v.lastRow = r;
    }
    return v;
}

void Grid::wheelEvent(QWheelEvent* event) {
    event->accept();
    if (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier)) return;
    int n = event->angleDelta().y() / 120;
    if (n == 0) return;
    scrollTo(-1, std::clamp(vpos_ - n, 0, verticalScrollBar()->maximum()));
}

void Grid::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    QSize s = viewport()->size();
    if (canvas_.size() != s) {
        canvas_ = QImage(s.expandedTo(QSize(1, 1)), QImage::Format_RGB32);
        canvas_.fill(fromColorRef(backColor_));
        dirty_ = QRegion(canvas_.rect());
    }
}

// ---------------------------------------------------------------------------------------------
// Repainting

void Grid::repaintRect(const QRect& rect) {
    QRect r = rect & QRect(QPoint(0, 0), viewport()->size());
    if (r.isEmpty()) return;
    dirty_ += r;
    viewport()->update(r);
}

void Grid::repaintAll() {
    repaintRect(QRect(QPoint(0, 0), viewport()->size()));
}

QRegion Grid::takeRendered() {
    return std::exchange(rendered_, QRegion());
}

void Grid::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    // Another process may have changed the file meanwhile; coming back to the window reads the
    // screen afresh, as the kept image would otherwise show the old values.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) repaintAll();
}

void Grid::paintEvent(QPaintEvent* event) {
    if (canvas_.size() != viewport()->size() || canvas_.isNull()) {
        canvas_ = QImage(viewport()->size().expandedTo(QSize(1, 1)), QImage::Format_RGB32);
        dirty_ = QRegion(canvas_.rect());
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
}

QRect Grid::outlineRect() const {
    if (!selectionValid()) return QRect();
    int top = std::min(anchorRow_, endRow_), bottom = std::max(anchorRow_, endRow_);
    int left = std::min(anchorColumn_, endColumn_), right = std::max(anchorColumn_, endColumn_);
    int x0 = columnLeft(left), y0 = rowTop(top);
    int x1 = columnLeft(right) + columnPx(right), y1 = rowTop(bottom) + rowPx(bottom);
    return QRect(QPoint(x0, y0), QPoint(x1 - 1, y1 - 1));
}

void Grid::drawOverlay(QPainter& p, const QRegion& region) {
    p.save();
    p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
    drawnOutline_ = QRect();
    if (outlineShown_ && isBound() && rows() > 0 && columns() > 0) {
        QRect o = outlineRect();
        if (o.isValid()) {
            // A 2-pixel frame, its left and top edges one pixel inside the cells, never over the
            // headers or the fixed cells. Bands do not overlap, so no pixel is inverted twice.
            p.setClipRegion(region & scrolledArea());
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
            int right = columnLeft(columns() - 1) + columnPx(columns() - 1);
            p.drawLine(0, resize_.line, right, resize_.line);
            drawnResizeLine_ = QRect(0, resize_.line, right + 1, 1);
        } else {
            int bottom = rowTop(rows() - 1) + rowPx(rows() - 1);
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

void Grid::paintCells(QPainter& p, const QRegion& region) {
    p.save();
    p.setClipRegion(region);
    const QRect area = region.boundingRect();
    const int nr = rows(), nc = columns();
    if (!isBound() || nr <= 0 || nc <= 0) {
        // An empty table shows no title row either, although its columns exist.
        for (const QRect& r : region)
            p.fillRect(r, fromColorRef(backColor_));
        p.restore();
        return;
    }
    const int fr = fixedRows(), fc = fixedColumns();
    const int hdrW = headerColumnPx(), hdrH = headerRowPx();
    const int fRight = fixedRight(), fBottom = fixedBottom();
    const int vw = viewport()->width(), vh = viewport()->height();

    // Rows and columns on screen that meet the area: index, edge, size.
    struct Span {
        int index, pos, size;
    };
    std::vector<Span> rowSpans, colSpans;
    {
        int y = hdrH;
        for (int r = 0; r < fr && r < nr; ++r) {
            int h = rowPx(r);
            if (h > 0 && y + h > area.top() && y <= area.bottom()) rowSpans.push_back({r, y, h});
            y += h;
        }
        y = fBottom;
        for (int r = fr + vpos_, e = walkEnd(r, nr); r < e && y <= area.bottom() && y < vh; ++r) {
            int h = rowPx(r);
            if (h > 0 && y + h > area.top()) rowSpans.push_back({r, y, h});
            y += h;
        }
        int x = hdrW;
        for (int c = 0; c < fc && c < nc; ++c) {
            int w = columnPx(c);
            if (w > 0 && x + w > area.left() && x <= area.right()) colSpans.push_back({c, x, w});
            x += w;
        }
        x = fRight;
        for (int c = fc + hpos_, e = walkEnd(c, nc); c < e && x <= area.right() && x < vw; ++c) {
            int w = columnPx(c);
            if (w > 0 && x + w > area.left()) colSpans.push_back({c, x, w});
            x += w;
        }
    }
    // The right edge of the last column, for the title row's background.
    int lastRight = fRight;
    for (int c = fc + hpos_, e = walkEnd(c, nc); c < e && lastRight < vw; ++c)
        lastRight += columnPx(c);

    // One fetch per cell on screen in the area; nothing is kept beyond this paint.
    const size_t nCols = colSpans.size();
    std::vector<Cell> cells(rowSpans.size() * nCols);
    std::vector<char> fetched(cells.size(), 0);
    binding::DataSource* ds = dataSource();
    for (size_t i = 0; i < rowSpans.size(); ++i)
        for (size_t j = 0; j < nCols; ++j)
            fetched[i * nCols + j] =
                ds->GetCell(&cells[i * nCols + j], rowSpans[i].index, colSpans[j].index, true);

    auto quadrantClip = [&](int row, int column) {
        bool fixedRow = row < fr, fixedCol = column < fc;
        QRegion q = region;
        if (!fixedRow && !fixedCol)
            q &= QRect(QPoint(fRight, fBottom), QPoint(vw - 1, vh - 1));
        else if (fixedRow && !fixedCol)
            q &= QRect(QPoint(fRight, 0), QPoint(vw - 1, vh - 1));
        else if (!fixedRow && fixedCol)
            q &= QRect(QPoint(0, fBottom), QPoint(vw - 1, vh - 1));
        return q;
    };
    auto blockRect = [&](int t, int l, int b, int r) {
        int x0 = columnLeft(l), y0 = rowTop(t);
        int x1 = columnLeft(r) + columnPx(r), y1 = rowTop(b) + rowPx(b);
        return QRect(QPoint(x0, y0), QPoint(x1 - 1, y1 - 1));
    };

    // Pass 1: backgrounds. Merged blocks are filled once, from their origin.
    QRegion covered;
    QColor face = buttonFace();
    if (hasOption(kShowHeaders)) {
        QRect title(QPoint(0, 0), QPoint(lastRight - 1, hdrH - 1));
        p.fillRect(title, face);
        covered += title;
        for (const Span& rs : rowSpans) {
            QRect box(0, rs.pos, hdrW, rs.size);
            if (rs.index >= fr) {
                p.save();
                p.setClipRegion(region & QRect(QPoint(0, fBottom), QPoint(vw - 1, vh - 1)));
                p.fillRect(box, face);
                p.restore();
            } else {
                p.fillRect(box, face);
            }
            covered += box;
        }
    }
    struct Block {
        int top, left, bottom, right;
    };
    std::vector<Block> blocks(cells.size());
    std::vector<Cell> origins;  // origins outside the area, fetched once
    std::set<std::pair<int, int>> drawn;
    auto originCell = [&](size_t k, const Block& b) -> const Cell* {
        for (size_t i = 0; i < rowSpans.size(); ++i)
            for (size_t j = 0; j < nCols; ++j)
                if (rowSpans[i].index == b.top && colSpans[j].index == b.left)
                    return fetched[i * nCols + j] ? &cells[i * nCols + j] : nullptr;
        (void)k;
        origins.emplace_back();
        if (!ds->GetCell(&origins.back(), b.top, b.left, true)) origins.back() = Cell();
        return &origins.back();
    };
    for (size_t i = 0; i < rowSpans.size(); ++i) {
        for (size_t j = 0; j < nCols; ++j) {
            size_t k = i * nCols + j;
            const int r = rowSpans[i].index, c = colSpans[j].index;
            Block b{r, c, r, c};
            if (cells[k].flags & kMergedMask)
                mergedBlock(r, c, &b.top, &b.left, &b.bottom, &b.right);
            blocks[k] = b;
            if (!drawn.insert({b.top, b.left}).second) continue;
            const Cell* o = (b.top == r && b.left == c) ? &cells[k] : originCell(k, b);
            QRect rect =
                (b.top == b.bottom && b.left == b.right)
                    ? QRect(colSpans[j].pos, rowSpans[i].pos, colSpans[j].size, rowSpans[i].size)
                    : blockRect(b.top, b.left, b.bottom, b.right);
            QRegion clip = quadrantClip(r, c);
            p.save();
            p.setClipRegion(clip);
            p.fillRect(rect, cellBackground(*o, b.top < fr || b.left < fc));
            p.restore();
            covered += clip & rect;
        }
    }

    // Pass 2: what no cell covered, the headers, the cells' content and their borders.
    for (const QRect& r : region - covered)
        p.fillRect(r, fromColorRef(backColor_));
    if (hasOption(kShowHeaders))
        paintHeaders(p, area, rowSpans.empty() ? 0 : rowSpans.front().index,
                     rowSpans.empty() ? -1 : rowSpans.back().index,
                     colSpans.empty() ? 0 : colSpans.front().index,
                     colSpans.empty() ? -1 : colSpans.back().index);
    if (!hasOption(kShowHeaders) && area.top() <= layout_.toDeviceY(4) && fr == 0 && vpos_ > 0) {
        // The row above the first one shown still lends its bottom border to the top edge.
        for (const Span& cs : colSpans) {
            Cell above;
            if (!ds->GetCell(&above, vpos_ - 1, cs.index, false)) continue;
            QRect r(cs.pos, -rowPx(vpos_ - 1) + 0, cs.size, rowPx(vpos_ - 1));
            r.moveBottom(0);
            paintBorders(p, above, vpos_ - 1, cs.index, r, false, false);
        }
    }
    if (!hasOption(kShowHeaders) && area.left() <= layout_.toDeviceX(4) && fc == 0 && hpos_ > 0) {
        for (const Span& rs : rowSpans) {
            Cell before;
            if (!ds->GetCell(&before, rs.index, hpos_ - 1, false)) continue;
            QRect r(0, rs.pos, columnPx(hpos_ - 1), rs.size);
            r.moveRight(0);
            paintBorders(p, before, rs.index, hpos_ - 1, r, false, false);
        }
    }
    drawn.clear();
    for (size_t i = 0; i < rowSpans.size(); ++i) {
        for (size_t j = 0; j < nCols; ++j) {
            size_t k = i * nCols + j;
            const int r = rowSpans[i].index, c = colSpans[j].index;
            const Block& b = blocks[k];
            const bool fixed = r < fr || c < fc;
            QRegion clip = quadrantClip(r, c);
            QRect own(colSpans[j].pos, rowSpans[i].pos, colSpans[j].size, rowSpans[i].size);
            p.save();
            p.setClipRegion(clip);
            if (drawn.insert({b.top, b.left}).second) {
                const Cell* o = (b.top == r && b.left == c) ? &cells[k] : originCell(k, b);
                QRect rect = (b.top == b.bottom && b.left == b.right)
                                 ? own
                                 : blockRect(b.top, b.left, b.bottom, b.right);
                if (o == &cells[k] && !fetched[k]) {
                    // A cell the data source cannot supply draws with the default attributes.
                } else {
                    paintCellContent(p, *o, rect, b.top < fr || b.left < fc);
                }
            }
            paintBorders(p, cells[k], r, c, own, !hasOption(kShowHeaders), fixed);
            p.restore();
        }
    }
    p.restore();
}

void Grid::paintHeaders(QPainter& p, const QRect& area, int, int, int, int) {
    const int fr = fixedRows(), fc = fixedColumns(), nr = rows(), nc = columns();
    const int hdrW = headerColumnPx(), hdrH = headerRowPx();
    const int fRight = fixedRight(), fBottom = fixedBottom();
    const int vw = viewport()->width(), vh = viewport()->height();
    QFont f(platform::fromGbk(kDefaultFontFace));
    f.setPixelSize(std::max(1, layout_.toDeviceY(kHeaderFontHeight)));
    p.setFont(f);
    p.setPen(Qt::black);
    const QFontMetrics fm(f);
    const int em = f.pixelSize();

    if (area.top() < hdrH && area.left() < hdrW) {
        // The corner box.
        QRect box(0, 0, hdrW, hdrH);
        hLine(p, 0, hdrW - 1, 0, kHeaderShadow);
        hLine(p, 0, hdrW - 1, hdrH - 1, kHeaderShadow);
        vLine(p, 0, 0, hdrH - 1, kHeaderShadow);
        vLine(p, hdrW - 1, 0, hdrH - 1, kHeaderShadow);
        hLine(p, 1, hdrW - 2, 1, Qt::white);
        vLine(p, 1, 1, hdrH - 2, Qt::white);
        (void)box;
    }
    if (area.top() < hdrH) {
        auto titleBox = [&](int c, int x) {
            int w = columnPx(c);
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
            x += columnPx(c);
        }
        p.save();
        p.setClipRegion(p.clipRegion() & QRect(QPoint(fRight, 0), QPoint(vw - 1, vh - 1)));
        x = fRight;
        for (int c = fc + hpos_, e = walkEnd(c, nc); c < e && x < vw && x <= area.right(); ++c) {
            titleBox(c, x);
            x += columnPx(c);
        }
        p.restore();
    }
    if (area.left() < hdrW) {
        auto numberBox = [&](int r, int y) {
            int h = rowPx(r);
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
            y += rowPx(r);
        }
        p.save();
        p.setClipRegion(p.clipRegion() & QRect(QPoint(0, fBottom), QPoint(vw - 1, vh - 1)));
        y = fBottom;
        for (int r = fr + vpos_, e = walkEnd(r, nr); r < e && y < vh && y <= area.bottom(); ++r) {
            numberBox(r, y);
            y += rowPx(r);
        }
        p.restore();
    }
}

void Grid::paintCellContent(QPainter& p, const Cell& cell, const QRect& rect, bool fixed) {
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
            p.drawText(inner, h | Qt::AlignTop | Qt::TextWordWrap, s);
        p.restore();
        return;
    }
    const Picture* pic = cell.GetPicture();
    const QImage* img = pic ? qtImageOf(pic) : nullptr;
    if (!img || img->isNull()) return;
    (void)fixed;
    p.save();
    p.setClipRect(inner, Qt::IntersectClip);
    // Pictures keep their device size whatever the zoom; sizing modes scale to the cell.
    const QSize is = img->size();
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
    if (align <= 9) {
        p.drawImage(place(is), *img);
    } else if (align == 10) {
        p.drawImage(inner, *img);
    } else if (align == 11 || align == 12) {
        QSize s = fitted(align == 11);
        QRect r(inner.left() + (inner.width() - s.width()) / 2,
                inner.top() + (inner.height() - s.height()) / 2, s.width(), s.height());
        p.drawImage(r, *img);
    } else {
        QSize s = align == 13 ? is : fitted(false);
        QImage tile =
            s == is ? *img : img->scaled(s, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        for (int y = inner.top(); y <= inner.bottom(); y += s.height())
            for (int x = inner.left(); x <= inner.right(); x += s.width())
                p.drawImage(x, y, tile);
    }
    p.restore();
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

// ---------------------------------------------------------------------------------------------
// Selection

bool Grid::selectionValid() const {
    if (!isBound()) return false;
    int fr = fixedRows(), fc = fixedColumns(), nr = rows(), nc = columns();
    auto okRow = [&](int r) { return r >= fr && r < nr; };
    auto okCol = [&](int c) { return c >= fc && c < nc; };
    return okRow(anchorRow_) && okRow(endRow_) && okCol(anchorColumn_) && okCol(endColumn_);
}

void Grid::selectFirstCell() {
    int nr = rows(), nc = columns();
    int r = std::max(0, std::min(fixedRows(), nr - 1));
    int c = std::max(0, std::min(fixedColumns(), nc - 1));
    int t = r, l = c, b = r, rt = c;
    if (isBound() && nr > 0 && nc > 0) mergedBlock(r, c, &t, &l, &b, &rt);
    anchorRow_ = t;
    anchorColumn_ = l;
    endRow_ = b;
    endColumn_ = rt;
    updateOutline();
}

void Grid::SetCurrentCell(int row, int column, bool extend, bool redrawOutline,
                          bool scrollIntoView) {
    if (!isBound() || row < 0 || column < 0) return;
    if (extend && hasOption(kMultiSelect)) {
        ExtendSelection(row, column, redrawOutline);
        return;
    }
    row = std::clamp(row, fixedRows(), rows() - 1);
    column = std::clamp(column, fixedColumns(), columns() - 1);
    if (row < 0 || column < 0 || row >= rows() || column >= columns()) return;
    int t, l, b, r;
    mergedBlock(row, column, &t, &l, &b, &r);
    if (anchorRow_ == t && anchorColumn_ == l && endRow_ == b && endColumn_ == r) return;
    if (scrollIntoView) {
        makeVisible(b, r);
        makeVisible(t, l);
    }
    anchorRow_ = t;
    anchorColumn_ = l;
    endRow_ = b;
    endColumn_ = r;
    if (redrawOutline) updateOutline();
}

void Grid::ExtendSelection(int row, int column, bool redrawOutline) {
    if (!isBound()) return;
    row = std::clamp(row, fixedRows(), rows() - 1);
    column = std::clamp(column, fixedColumns(), columns() - 1);
    if (row < 0 || column < 0 || row >= rows() || column >= columns()) return;
    int at, al, ab, ar, tt, tl, tb, tr;
    mergedBlock(anchorRow_, anchorColumn_, &at, &al, &ab, &ar);
    mergedBlock(row, column, &tt, &tl, &tb, &tr);
    binding::CellRect u{std::min(al, tl), std::min(at, tt), std::max(ar, tr), std::max(ab, tb)};
    dataSource()->ExpandToMergeBlocks(&u);
    int newAnchorRow = row < anchorRow_ ? u.bottomRow : u.topRow;
    int newEndRow = row < anchorRow_ ? u.topRow : u.bottomRow;
    int newAnchorCol = column < anchorColumn_ ? u.rightColumn : u.leftColumn;
    int newEndCol = column < anchorColumn_ ? u.leftColumn : u.rightColumn;
    if (newAnchorRow == anchorRow_ && newEndRow == endRow_ && newAnchorCol == anchorColumn_ &&
        newEndCol == endColumn_)
        return;
    makeVisible(newEndRow, newEndCol);
    anchorRow_ = newAnchorRow;
    endRow_ = newEndRow;
    anchorColumn_ = newAnchorCol;
    endColumn_ = newEndCol;
    if (redrawOutline) updateOutline();
}

void Grid::SelectAll() {
    if (!isBound() || rows() <= 0 || columns() <= 0) return;
    scrollTo(0, 0);
    anchorRow_ = rows() - 1;
    anchorColumn_ = columns() - 1;
    endRow_ = fixedRows();
    endColumn_ = fixedColumns();
    updateOutline();
}

void Grid::makeVisible(int row, int column) {
    if (!isBound()) return;
    VisibleRange vr = visibleRange(hpos_, vpos_);
    int fr = fixedRows(), fc = fixedColumns();
    int v = vpos_, h = hpos_;
    if (row >= fr) {
        if (row < vr.firstRow) {
            v = row - fr;
        } else if (row > vr.lastRow) {
            int avail = viewport()->height() - fixedBottom();
            int first = row, used = rowPx(row);
            while (first - 1 >= fr && row - first < kWalkMaxSteps &&
                   used + rowPx(first - 1) <= avail)
                used += rowPx(--first);
            v = first - fr;
        }
    }
    if (column >= fc) {
        if (column < vr.firstColumn) {
            h = column - fc;
        } else if (column > vr.lastColumn) {
            int avail = viewport()->width() - fixedRight();
            int first = column, used = columnPx(column);
            while (first - 1 >= fc && column - first < kWalkMaxSteps &&
                   used + columnPx(first - 1) <= avail)
                used += columnPx(--first);
            h = first - fc;
        }
    }
    if (h != hpos_ || v != vpos_) scrollTo(h, v);
}

void Grid::saveSelection() {
    savedAnchorRow_ = anchorRow_;
    savedAnchorColumn_ = anchorColumn_;
    savedEndRow_ = endRow_;
    savedEndColumn_ = endColumn_;
}

void Grid::raiseSelectionEvents() {
    if (anchorRow_ != savedAnchorRow_ || anchorColumn_ != savedAnchorColumn_)
        emit currentCellChanged();
    if (endRow_ != savedEndRow_ || endColumn_ != savedEndColumn_) emit selectionChanged();
}

// ---------------------------------------------------------------------------------------------
// Keyboard

void Grid::keyPressEvent(QKeyEvent* event) {
    if (resize_.active) {
        if (event->key() == Qt::Key_Escape) endResize(QPoint(), true);
        event->accept();
        return;
    }
    const bool ctrl = event->modifiers() & Qt::ControlModifier;
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    const int key = event->key();
    if (ctrl && (key == Qt::Key_C || key == Qt::Key_V)) {
        // Before the check for an empty table: a paste may grow a table that has no rows yet
        // from its first cell, one past the last row.
        if (key == Qt::Key_C)
            Copy();
        else
            Paste();
        event->accept();
        return;
    }
    if (!isBound() || rows() <= 0 || columns() <= 0) {
        // Nothing to move over; let the window see the key (Escape closes it).
        if (key == Qt::Key_Escape || key == Qt::Key_Tab || key == Qt::Key_Backtab) event->ignore();
        return;
    }
    int bt, bl, bb, br;
    mergedBlock(endRow_, endColumn_, &bt, &bl, &bb, &br);
    const int fr = fixedRows(), fc = fixedColumns(), nr = rows(), nc = columns();
    auto moveTo = [&](int r, int c) { SetCurrentCell(r, c, shift, true, true); };
    saveSelection();
    bool raise = true;
    switch (key) {
        case Qt::Key_Left:
            if (ctrl)
                scrollTo(hpos_ - 1 < 0 ? 0 : hpos_ - 1, -1);
            else
                moveTo(bt, bl - 1);
            break;
        case Qt::Key_Right:
            if (ctrl)
                scrollTo(hpos_ + 1, -1);
            else
                moveTo(bt, br + 1);
            break;
        case Qt::Key_Up:
            if (ctrl)
                scrollTo(-1, vpos_ - 1 < 0 ? 0 : vpos_ - 1);
            else
                moveTo(bt - 1, bl);
            break;
        case Qt::Key_Down:
            if (ctrl)
                scrollTo(-1, vpos_ + 1);
            else
                moveTo(bb + 1, bl);
            break;
        case Qt::Key_Home:
            if (ctrl)
                moveTo(fr, fc);
            else
                moveTo(bt, fc);
            break;
        case Qt::Key_End:
            if (ctrl)
                moveTo(nr - 1, nc - 1);
            else
                moveTo(bt, nc - 1);
            break;
        case Qt::Key_PageUp:
            if (ctrl)
                moveTo(fr, bl);
            else
                moveTo(std::max(bt - 10, fr), bl);
            break;
        case Qt::Key_PageDown:
            if (ctrl)
                moveTo(nr - 1, bl);
            else
                moveTo(std::min(bb + 10, nr - 1), bl);
            break;
        case Qt::Key_A:
            if (!ctrl) {
                raise = false;
                break;
            }
            if (hasOption(kMultiSelect)) SelectAll();
            break;
        default:
            raise = false;
            break;
    }
    if (raise) {
        raiseSelectionEvents();
        event->accept();
        return;
    }
    if (key == Qt::Key_Escape || key == Qt::Key_Tab || key == Qt::Key_Backtab) {
        event->ignore();
        return;
    }
    if (!ctrl && !(event->modifiers() & Qt::AltModifier)) {
        QString t;
        for (QChar ch : event->text())
            if (ch.unicode() >= 32 && ch.unicode() != 127) t += ch;
        if (!t.isEmpty()) typeText(t);
    }
    event->accept();
}

void Grid::inputMethodEvent(QInputMethodEvent* event) {
    if (!event->commitString().isEmpty()) typeText(event->commitString());
    event->accept();
}

void Grid::typeText(const QString& text) {
    std::string gbk = platform::toGbk(text);
    if (gbk.empty()) return;
    if (editor_) {
        editor_->appendTyped(text);
        return;
    }
    BeginEdit(&gbk);
}

// ---------------------------------------------------------------------------------------------
// Mouse

bool Grid::HitTestCell(const QPoint& pt, int* row, int* column) const {
    if (!isBound()) return false;
    const int nr = rows(), nc = columns();
    const int vw = viewport()->width(), vh = viewport()->height();
    int y = fixedBottom(), x = fixedRight();
    if (pt.y() < y || pt.x() < x || pt.x() >= vw || pt.y() >= vh) return false;
    int hitRow = -1, hitCol = -1;
    for (int r = fixedRows() + vpos_, e = walkEnd(r, nr); r < e && y < vh; ++r) {
        int h = rowPx(r);
        if (pt.y() >= y && pt.y() < y + h) {
            hitRow = r;
            break;
        }
        y += h;
    }
    for (int c = fixedColumns() + hpos_, e = walkEnd(c, nc); c < e && x < vw; ++c) {
        int w = columnPx(c);
        if (pt.x() >= x && pt.x() < x + w) {
            hitCol = c;
            break;
        }
        x += w;
    }
    if (hitRow < 0 || hitCol < 0) return false;
    *row = hitRow;
    *column = hitCol;
    return true;
}

bool Grid::HitTestBoundary(const QPoint& pt, int* row, int* column, int* position) const {
    *row = *column = -1;
    if (!isBound() || dataSource()->IsReadOnly() || !hasOption(kShowHeaders)) return false;
    const int hdrW = headerColumnPx(), hdrH = headerRowPx();
    const int nr = rows(), nc = columns();
    const int vw = viewport()->width(), vh = viewport()->height();
    if (!hasOption(kNoRowResize) && pt.x() >= 0 && pt.x() < hdrW) {
        int y = hdrH;
        for (int r = 0; r < fixedRows() && r < nr; ++r) {
            y += rowPx(r);
            if (std::abs(pt.y() - y) <= kBoundaryTolerance) {
                *row = r;
                *position = y;
                return true;
            }
        }
        y = fixedBottom();
        for (int r = fixedRows() + vpos_, e = walkEnd(r, nr); r < e && y < vh + kBoundaryTolerance;
             ++r) {
            y += rowPx(r);
            if (std::abs(pt.y() - y) <= kBoundaryTolerance) {
                *row = r;
                *position = y;
                return true;
            }
        }
    }
    if (!hasOption(kNoColumnResize) && pt.y() >= 0 && pt.y() < hdrH) {
        int x = hdrW;
        for (int c = 0; c < fixedColumns() && c < nc; ++c) {
            x += columnPx(c);
            if (std::abs(pt.x() - x) <= kBoundaryTolerance) {
                *column = c;
                *position = x;
                return true;
            }
        }
        x = fixedRight();
        for (int c = fixedColumns() + hpos_, e = walkEnd(c, nc);
             c < e && x < vw + kBoundaryTolerance; ++c) {
            x += columnPx(c);
            if (std::abs(pt.x() - x) <= kBoundaryTolerance) {
                *column = c;
                *position = x;
                return true;
            }
        }
    }
    return false;
}

void Grid::mousePressEvent(QMouseEvent* event) {
    const QPoint pt = event->position().toPoint();
    if (event->button() == Qt::RightButton) {
        if (resize_.active) {
            endResize(pt, true);
        } else {
            setFocus(Qt::MouseFocusReason);
        }
        event->accept();
        return;
    }
    if (event->button() != Qt::LeftButton) return;
    // Taking the focus ends an open edit, which writes it back.
    setFocus(Qt::MouseFocusReason);
    if (!isBound()) return;
    int br, bc, bpos;
    if (HitTestBoundary(pt, &br, &bc, &bpos)) {
        beginResize(br, bc, bpos, pt);
        return;
    }
    const int nr = rows(), nc = columns();
    if (nr <= 0 || nc <= 0) return;
    const int hdrW = headerColumnPx(), hdrH = headerRowPx();
    if (hasOption(kShowHeaders) && hasOption(kMultiSelect) && (pt.x() < hdrW || pt.y() < hdrH)) {
        if (pt.x() < hdrW && pt.y() < hdrH) {
            SelectAll();
            return;
        }
        if (pt.x() < hdrW) {
            int y = hdrH, hit = -1;
            for (int r = 0; r < fixedRows() && r < nr && hit < 0; ++r) {
                if (pt.y() >= y && pt.y() < y + rowPx(r)) hit = r;
                y += rowPx(r);
            }
            y = fixedBottom();
            for (int r = fixedRows() + vpos_, e = walkEnd(r, nr);
                 r < e && hit < 0 && y < viewport()->height(); ++r) {
                if (pt.y() >= y && pt.y() < y + rowPx(r)) hit = r;
                y += rowPx(r);
            }
            if (hit >= 0) {
                SetCurrentCell(hit, nc - 1, false, true, false);
                ExtendSelection(hit, fixedColumns(), true);
            }
            return;
        }
        int x = hdrW, hit = -1;
        for (int c = 0; c < fixedColumns() && c < nc && hit < 0; ++c) {
            if (pt.x() >= x && pt.x() < x + columnPx(c)) hit = c;
            x += columnPx(c);
        }
        x = fixedRight();
        for (int c = fixedColumns() + hpos_, e = walkEnd(c, nc);
             c < e && hit < 0 && x < viewport()->width(); ++c) {
            if (pt.x() >= x && pt.x() < x + columnPx(c)) hit = c;
            x += columnPx(c);
        }
        if (hit >= 0) {
            SetCurrentCell(nr - 1, hit, false, true, false);
            ExtendSelection(fixedRows(), hit, true);
        }
        return;
    }
    int r, c;
    if (!HitTestCell(pt, &r, &c)) return;
    saveSelection();
    pressedOnCurrent_ = false;
    if (event->modifiers() & Qt::ShiftModifier) {
        SetCurrentCell(r, c, true, true, true);
    } else {
        SetCurrentCell(r, c, false, true, true);
        pressedOnCurrent_ = anchorRow_ == savedAnchorRow_ && anchorColumn_ == savedAnchorColumn_;
    }
    movedWhilePressed_ = false;
    captured_ = true;
}

void Grid::mouseMoveEvent(QMouseEvent* event) {
    const QPoint pt = event->position().toPoint();
    if (resize_.active) {
        int line = resize_.row >= 0 ? pt.y() : pt.x();
        if (line != resize_.line) {
            QRect old = drawnResizeLine_;
            resize_.line = line;
            viewport()->update(old);
            if (resize_.row >= 0)
                viewport()->update(QRect(0, line, viewport()->width(), 1));
            else
                viewport()->update(QRect(line, 0, 1, viewport()->height()));
        }
        return;
    }
    if (captured_) {
        movedWhilePressed_ = true;
        int r, c;
        if (HitTestCell(pt, &r, &c)) SetCurrentCell(r, c, true, true, true);
        return;
    }
    int br, bc, bpos;
    if (HitTestBoundary(pt, &br, &bc, &bpos))
        viewport()->setCursor(br >= 0 ? Qt::SizeVerCursor : Qt::SizeHorCursor);
    else
        viewport()->setCursor(Qt::ArrowCursor);
}

void Grid::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const QPoint pt = event->position().toPoint();
    if (resize_.active) {
        endResize(pt, false);
        return;
    }
    if (!captured_) return;
    captured_ = false;
    if (pressedOnCurrent_ && !movedWhilePressed_) {
        BeginEdit(nullptr);
        return;
    }
    int r, c;
    if (HitTestCell(pt, &r, &c)) SetCurrentCell(r, c, true, true, true);
    raiseSelectionEvents();
}

void Grid::mouseDoubleClickEvent(QMouseEvent* event) {
    // No double-click of its own: the second press is an ordinary press.
    mousePressEvent(event);
}

void Grid::beginResize(int row, int column, int position, const QPoint& at) {
    if (captured_ || resize_.active) return;
    resize_.active = true;
    resize_.row = row;
    resize_.column = column;
    resize_.position = position;
    resize_.line = row >= 0 ? at.y() : at.x();
    viewport()->update();
}

void Grid::endResize(const QPoint& at, bool cancel) {
    if (!resize_.active) return;
    Resize r = resize_;
    resize_.active = false;
    viewport()->update(drawnResizeLine_);
    if (cancel || !isBound()) return;
    binding::DataSource* ds = dataSource();
    if (r.row >= 0) {
        int old = ds->RowHeight(r.row);
        int size = layout_.snapY(old) + layout_.toLogicalY(at.y()) - layout_.toLogicalY(r.position);
        size = std::max(size, kMinDraggedSize);
        if (size != old) {
            ds->SetRowHeights(r.row, 1, size);
            repaintAll();
            emit rowResized(r.row + 1);
        }
    } else if (r.column >= 0) {
        int old = ds->ColumnWidth(r.column);
        int size = layout_.snapX(old) + layout_.toLogicalX(at.x()) - layout_.toLogicalX(r.position);
        size = std::max(size, kMinDraggedSize);
        if (size != old) {
            ds->SetColumnWidths(r.column, 1, size);
            repaintAll();
            emit columnResized(r.column + 1);
        }
    }
}

bool Grid::viewportEvent(QEvent* event) {
    return QAbstractScrollArea::viewportEvent(event);
}

void Grid::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    emit gotFocus();
}

void Grid::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    // Losing the focus ends a drag the way losing the mouse capture does.
    if (resize_.active && event->reason() != Qt::PopupFocusReason) endResize(QPoint(), true);
    captured_ = false;
    emit lostFocus();
}

// ---------------------------------------------------------------------------------------------
// Editing

void Grid::BeginEdit(const std::string* typed) {
    binding::DataSource* ds = dataSource();
    if (!isBound() || ds->IsReadOnly()) return;
    int r = std::min(anchorRow_, endRow_), c = std::min(anchorColumn_, endColumn_);
    if (r < fixedRows() || r >= rows() || c < fixedColumns() || c >= columns()) return;
    Cell cell;
    if (!ds->GetCell(&cell, r, c, true)) return;
    if (cell.HasFlag(kNoEdit)) return;
    SetCurrentCell(r, c, false, true, true);
    QString text = typed ? platform::fromGbk(*typed) : displayString(cell.GetText());
    QRect rect = cellRect(r, c) & QRect(QPoint(0, 0), viewport()->size());
    if (rect.isEmpty()) return;
    QColor back = cellBackground(cell, false);
    QColor fore = fromColorRef(cell.textColor);
    editor_ = new CellEditor(this, rect, r, c, text, typed != nullptr, cellFont(cell), fore, back);
}

CellEditor* Grid::editor() const {
    return editor_.data();
}

void Grid::CloseEditor(bool commit) {
    if (!editor_) return;
    CellEditor* e = editor_;
    editor_ = nullptr;
    // Without an explicit commit the editor still reports the way its focus loss would: a typed
    // value is never dropped by scrolling.
    (void)commit;
    e->commit();
}

void Grid::EndEdit(int row, int column, const std::string& text) {
    editor_ = nullptr;
    binding::DataSource* ds = dataSource();
    if (!isBound() || ds->IsReadOnly()) return;
    Cell cell;
    if (!ds->GetCell(&cell, row, column, true)) return;
    if (cell.GetText() == text) return;
    ds->SetCellText(row, column, text);
    repaintRect(cellRect(row, column));
    emit cellsEdited(row + 1, column + 1, 1, 1);
}

// ---------------------------------------------------------------------------------------------
// Clipboard

void Grid::Copy() {
    binding::DataSource* ds = dataSource();
    if (!isBound()) return;
    int top = std::min(anchorRow_, endRow_), left = std::min(anchorColumn_, endColumn_);
    int nr = std::abs(anchorRow_ - endRow_) + 1, nc = std::abs(anchorColumn_ - endColumn_) + 1;
    std::string bytes;
    if (!ds->CopyBlock(top, left, nr, nc, &bytes) || bytes.empty()) return;
    QClipboard* cb = QGuiApplication::clipboard();
    if (!cb) return;
    auto* mime = new QMimeData;
    mime->setData(QString::fromLatin1(kClipboardFormat),
                  QByteArray(bytes.data(), qsizetype(bytes.size())));
    cb->setMimeData(mime);
}

void Grid::Paste() {
    binding::DataSource* ds = dataSource();
    if (!isBound() || ds->IsReadOnly()) return;
    QClipboard* cb = QGuiApplication::clipboard();
    if (!cb) return;
    const QMimeData* mime = cb->mimeData();
    const QString format = QString::fromLatin1(kClipboardFormat);
    if (!mime || !mime->hasFormat(format)) return;
    QByteArray bytes = mime->data(format);
    int top = std::min(anchorRow_, endRow_), left = std::min(anchorColumn_, endColumn_);
    binding::PasteResult result;
    if (!ds->PasteBlock(bytes.constData(), size_t(bytes.size()), top, left, hasOption(kPasteGrows),
                        true, &result))
        return;
    if (result.shapeChanged) emit tableGrown();
    emit cellsEdited(top + 1, left + 1, result.rows, result.columns);
}

// ---------------------------------------------------------------------------------------------
// Notifications

void Grid::invalidateFromRow(int row) {
    int nr = rows();
    if (nr <= 0) {
        repaintAll();
        return;
    }
    int r = std::clamp(row, 0, nr - 1);
    binding::DataSource* ds = dataSource();
    const int nc = columns();
    for (int steps = 0; r > 0 && steps < kWalkMaxSteps; ++steps) {
        bool up = false;
        for (int c = 0; c < nc && !up; ++c)
            up = ds->CellFlags(r, c) & kMergedUp;
        if (!up) break;
        --r;
    }
    int y = r < fixedRows() ? rowTop(r) : std::max(rowTop(r), fixedBottom());
    y = std::max(y, headerRowPx());
    if (y < viewport()->height())
        repaintRect(QRect(0, y, viewport()->width(), viewport()->height() - y));
}

void Grid::invalidateFromColumn(int column) {
    int nc = columns();
    if (nc <= 0) {
        repaintAll();
        return;
    }
    int c = std::clamp(column, 0, nc - 1);
    binding::DataSource* ds = dataSource();
    const int nr = rows();
    for (int steps = 0; c > 0 && steps < kWalkMaxSteps; ++steps) {
        bool left = false;
        for (int r = 0; r < nr && !left && r < kWalkMaxSteps; ++r)
            left = ds->CellFlags(r, c) & kMergedLeft;
        if (!left) break;
        --c;
    }
    int x = c < fixedColumns() ? columnLeft(c) : std::max(columnLeft(c), fixedRight());
    x = std::max(x, headerColumnPx());
    if (x < viewport()->width())
        repaintRect(QRect(x, 0, viewport()->width() - x, viewport()->height()));
}

void Grid::afterTableChange(bool rowsChanged, int code, const binding::IndexRange& range) {
    recomputeScrollBars(false);
    const int nr = rows(), nc = columns();
    const bool insert = code == binding::kRowsInserted || code == binding::kColumnsInserted;
    const int total = rowsChanged ? nr : nc;
    if (nr <= 0 || nc <= 0 || (insert && range.count >= total)) {
        selectFirstCell();
        repaintAll();
        return;
    }
    int anchor = rowsChanged ? anchorRow_ : anchorColumn_;
    int d = anchor;
    if (insert) {
        if (anchor >= range.first) d = anchor + range.count;
    } else if (anchor > range.first) {
        d = std::max(anchor - range.count, range.first);
    }
    int t, l, b, r;
    if (rowsChanged) {
        d = std::clamp(d, fixedRows(), nr - 1);
        mergedBlock(d, std::clamp(anchorColumn_, 0, nc - 1), &t, &l, &b, &r);
    } else {
        d = std::clamp(d, fixedColumns(), nc - 1);
        mergedBlock(std::clamp(anchorRow_, 0, nr - 1), d, &t, &l, &b, &r);
    }
    anchorRow_ = t;
    anchorColumn_ = l;
    endRow_ = b;
    endColumn_ = r;
    updateOutline();
    if (rowsChanged)
        invalidateFromRow(range.first);
    else
        invalidateFromColumn(range.first);
}

void Grid::OnDataSourceChange(int32_t kind, int32_t code, binding::Payload payload) {
    switch (kind) {
        case binding::kProviderChanged:
            recomputeScrollBars(true);
            selectFirstCell();
            repaintAll();
            return;
        case binding::kBeforeChange:
            CloseEditor(true);
            return;
        case binding::kCurrentRowChanged:
            if (isBound() && rows() > 0 && columns() > 0)
                SetCurrentCell(code, std::min(anchorColumn_, endColumn_), false, true, true);
            return;
        case binding::kTableChanged:
            break;
        default:
            return;  // FlagsChanged and anything unknown
    }
    switch (code) {
        case binding::kRowsInserted:
        case binding::kRowsDeleted:
        case binding::kColumnsInserted:
        case binding::kColumnsDeleted: {
            binding::IndexRange range{0, 0};
            if (const binding::IndexRange* p = binding::AsIndexRange(payload)) range = *p;
            afterTableChange(code == binding::kRowsInserted || code == binding::kRowsDeleted, code,
                             range);
            return;
        }
        case binding::kCellsChanged: {
            const binding::CellRange* cr = binding::AsCellRange(payload);
            if (cr && isBound() && cr->rowCount > 0 && cr->columnCount > 0) {
                binding::CellRect rect{cr->column, cr->row, cr->column + cr->columnCount - 1,
                                       cr->row + cr->rowCount - 1};
                rect.leftColumn = std::max(rect.leftColumn, 0);
                rect.topRow = std::max(rect.topRow, 0);
                rect.rightColumn = std::min(rect.rightColumn, columns() - 1);
                rect.bottomRow = std::min(rect.bottomRow, rows() - 1);
                if (rect.leftColumn <= rect.rightColumn && rect.topRow <= rect.bottomRow) {
                    dataSource()->ExpandToMergeBlocks(&rect);
                    int x0 = columnLeft(rect.leftColumn), y0 = rowTop(rect.topRow);
                    int x1 = columnLeft(rect.rightColumn) + columnPx(rect.rightColumn);
                    int y1 = rowTop(rect.bottomRow) + rowPx(rect.bottomRow);
                    repaintRect(QRect(QPoint(x0 - 1, y0 - 1), QPoint(x1, y1)));
                }
            }
            if (!selectionValid()) {
                selectFirstCell();
                return;
            }
            binding::DataSource* ds = dataSource();
            int top = std::min(anchorRow_, endRow_), bottom = std::max(anchorRow_, endRow_);
            int left = std::min(anchorColumn_, endColumn_),
                right = std::max(anchorColumn_, endColumn_);
            bool cuts = false;
            for (int c = left; c <= right && !cuts; ++c)
                cuts =
                    (ds->CellFlags(top, c) & kMergedUp) || (ds->CellFlags(bottom, c) & kMergedDown);
            for (int r = top; r <= bottom && !cuts && r - top < kWalkMaxSteps; ++r)
                cuts = (ds->CellFlags(r, left) & kMergedLeft) ||
                       (ds->CellFlags(r, right) & kMergedRight);
            if (cuts) {
                anchorRow_ = endRow_ = top;
                anchorColumn_ = endColumn_ = left;
                updateOutline();
            }
            return;
        }
        case binding::kRowHeightsChanged:
        case binding::kColumnWidthsChanged:
        case binding::kSettingsChanged:
            repaintAll();
            return;
        default:
            if (code < 0 || code > 12) return;
            // Reset and any other code the view does not know in detail.
            recomputeScrollBars(false);
            if (isBound() && rows() > 0 && columns() > 0) {
                int r = std::clamp(std::min(anchorRow_, endRow_), fixedRows(), rows() - 1);
                int c =
                    std::clamp(std::min(anchorColumn_, endColumn_), fixedColumns(), columns() - 1);
                int t, l, b, rt;
                mergedBlock(r, c, &t, &l, &b, &rt);
                anchorRow_ = t;
                anchorColumn_ = l;
                endRow_ = b;
                endColumn_ = rt;
                makeVisible(b, rt);
                makeVisible(t, l);
            } else {
                selectFirstCell();
            }
            repaintAll();
            return;
    }
}

}  // namespace grid
