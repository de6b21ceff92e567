// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "grid/grid.h"

#include <QFontMetrics>
#include <QLabel>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <utility>

#include "binding/data_source.h"
#include "cell/cell.h"
#include "grid/cell_editor.h"
#include "grid/grid_display.h"
#include "grid/qt_picture.h"
#include "qtedge/qt_text.h"
#include "text/text.h"

namespace grid {

namespace {

// "1234567": the widest row number the header column is measured for.
constexpr char kHeaderSample[] = "1234567";
// Padding added around the measured sample, 0.1 mm.
constexpr int kHeaderPadding = 18;
// Page steps of the scroll bars.
constexpr int kVerticalPage = 10;
// Both steps are counts of rows or columns, not pixels, because the values of the bars are row and
// column offsets.
constexpr int kHorizontalPage = 5;
// How long a note over the cells stays.
constexpr int kNoteMilliseconds = 8000;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

Grid::Grid(QWidget* parent) : QAbstractScrollArea(parent) {
    platform::installFontSubstitutions();
    installQtPictureDecoder();
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    // These two attributes stop Qt from clearing the viewport before a paint, so the paint event
    // has to cover every pixel of the region it is given or stale pixels stay on screen.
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
    // QAbstractSlider emits actionTriggered before the new value is applied, so the edit is
    // written back while the view still stands where the edit was made. Setting a value from code
    // does not emit it, so scrollTo deals with the editor itself.
    connect(horizontalScrollBar(), &QScrollBar::actionTriggered, this,
            [this] { CloseEditor(true); });
    // The resolution must be set before measureHeaders, which builds its own layout from the dpi
    // stored here.
    layout_.setDpi(logicalDpiX(), logicalDpiY());
    measureHeaders();
}

Grid::~Grid() {
    // editor_ is emptied before abandon(), so whatever runs during the close finds no open editor.
    // The text is dropped, not stored. Detaching comes last in the body, while the members that a
    // notification would use still exist.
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
    QFontMetrics fm(headerFont(one));
    // The measured pixels are turned back into 0.1 mm before being stored, so the width holds for
    // any zoom. The padding is added after the conversion and is therefore 1.8 mm, not 18 pixels.
    headerColumnWidth_ =
        one.toLogicalX(fm.horizontalAdvance(QString::fromLatin1(kHeaderSample))) + kHeaderPadding;
    headerRowHeight_ = one.toLogicalY(fm.height()) + kHeaderPadding;
}

// ---------------------------------------------------------------------------------------------
// Geometry

GridGeometry Grid::cellGeometry() const {
    // The result is a snapshot of the source, layout, scroll positions and viewport size at this
    // moment. A caller that changes one of them needs a new geometry for anything that depends on
    // it.
    GridFrame f;
    f.source = dataSource();
    f.layout = layout_;
    f.showHeaders = hasOption(kShowHeaders);
    f.headerColumnWidth = headerColumnWidth_;
    f.headerRowHeight = headerRowHeight_;
    f.horizontal = hpos_;
    f.vertical = vpos_;
    f.width = viewport()->width();
    f.height = viewport()->height();
    return GridGeometry(f);
}

bool Grid::isBound() const {
    return cellGeometry().isBound();
}

Grid::VisibleRange Grid::visibleRange(int horizontal, int vertical) const {
    return cellGeometry().visibleRange(horizontal, vertical);
}

QRect Grid::cellRect(int row, int column) const {
    return cellGeometry().cellRect(row, column);
}

// ---------------------------------------------------------------------------------------------
// Display settings

void Grid::bind(binding::DataSource* source) {
    // The source is attached first because the scroll ranges and the first cell are read from it.
    // The repaint at the end is needed even though recomputeScrollBars can repaint, as it does so
    // only when a position actually moves.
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
    // The edit is closed before the layout changes, while the editor still matches its cell's
    // size. The scroll ranges need no new calculation, since they count rows and columns whatever
    // their size in pixels.
    CloseEditor(true);
    layout_.setZoom(zoomX, zoomY);
    repaintAll();
}

void Grid::setOptions(uint32_t options) {
    uint32_t changed = options ^ options_;
    options_ = options;
    // Only options that flipped count. The mask holds kShowHeaders (0x2), kShowGridLines (0x4) and
    // bit 0x8, which GridOption does not name. Going from 0x17 to 0x15 flips 0x2 and repaints;
    // going from 0x17 to 0x16 flips only kMultiSelect and does not.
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
    if (const GridGeometry g = cellGeometry(); g.isBound()) {
        // The last position leaves one scrolled column behind the fixed ones. With 10 columns, 2
        // of them fixed, the maximum is 7, and position 7 starts at column 2 + 7 = 9, the last
        // one. A table that is all fixed columns gives 0 rather than a negative range.
        hmax = std::max(0, g.columns() - g.fixedColumns() - 1);
        vmax = std::max(0, g.rows() - g.fixedRows() - 1);
    }
    int h = resetPositions ? 0 : std::min(hpos_, hmax);
    int v = resetPositions ? 0 : std::min(vpos_, vmax);
    // Changing a range or a value makes Qt call scrollContentsBy at once. The flag makes that call
    // return, so scrollTo never sees one bar updated and the other not.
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
    // The pixel deltas Qt passes are ignored because the bars count rows and columns; the absolute
    // values are what scrollTo needs.
    scrollTo(horizontalScrollBar()->value(), verticalScrollBar()->value());
}

void Grid::scrollTo(int horizontal, int vertical) {
    // A negative argument keeps the present position, and one past the end stops at the bar's
    // maximum. When nothing moves after that, the bars are still set again, so they agree with
    // hpos_ and vpos_.
    int h = horizontal < 0 ? hpos_ : std::min(horizontal, horizontalScrollBar()->maximum());
    int v = vertical < 0 ? vpos_ : std::min(vertical, verticalScrollBar()->maximum());
    h = std::max(h, 0);
    v = std::max(v, 0);
    if (h == hpos_ && v == vpos_) {
        setPositions(h, v);
        return;
    }
    CloseEditor(false);
    if (editor_) {
        // A refused text keeps its editor open over its cell: the view stays where it is.
        setPositions(hpos_, vpos_);
        return;
    }
    // The scroll distances and the fixed edges do not depend on the positions.
    const GridGeometry g = cellGeometry();
    const int w = g.width(), ht = g.height();
    if (h != hpos_) {
        int fc = g.fixedColumns();
        // The distance is the summed width of the columns between the two positions. With one
        // fixed column, going from 2 to 5 adds up columns 3, 4 and 5. The walk stops once the sum
        // exceeds the viewport width, since scrollImage then renders the whole band anyway. Moving
        // to a higher position shifts the pixels left, hence the negative sign.
        int a = std::min(h, hpos_), b = std::max(h, hpos_);
        long dx = 0;
        for (int c = fc + a, e = walkEnd(fc + a, fc + b); c < e && dx <= w; ++c)
            dx += g.columnPx(c);
        if (h > hpos_) dx = -dx;
        hpos_ = h;
        int left = g.fixedRight();
        scrollImage(int(dx), 0, QRect(QPoint(left, 0), QPoint(w - 1, ht - 1)));
    }
    if (v != vpos_) {
        int fr = g.fixedRows();
        int a = std::min(v, vpos_), b = std::max(v, vpos_);
        long dy = 0;
        for (int r = fr + a, e = walkEnd(fr + a, fr + b); r < e && dy <= ht; ++r)
            dy += g.rowPx(r);
        if (v > vpos_) dy = -dy;
        vpos_ = v;
        int top = g.fixedBottom();
        // When both positions change, this shift works on the image and dirty_ as the horizontal
        // one left them. The column strip just marked for rendering therefore moves along with the
        // pixels instead of pointing at the wrong place.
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
    // With a shift as large as the band no old pixel stays in view, so the whole band is marked
    // for rendering. This also guarantees that the counts of rows and columns to move below are
    // positive.
    if (std::abs(dx) >= b.width() || std::abs(dy) >= b.height()) {
        dirty_ += b;
        return;
    }
    // Move the pixels inside the band; what comes into view is rendered afresh.
    const int bpl = canvas_.bytesPerLine();
    // Four bytes per pixel follows from Format_RGB32, which resizeEvent gives the canvas. Another
    // format there would break the offsets here.
    const int bpp = 4;
    uchar* bits = canvas_.bits();
    if (dy != 0) {
        int rowsToMove = b.height() - std::abs(dy);
        size_t len = size_t(b.width()) * bpp;
        // The direction of the loop keeps a source row from being overwritten before it is copied.
        // With dy = -3, row 10 takes row 13, so the rows go from the top down; with a positive dy
        // they go from the bottom up.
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
        // Source and target overlap within a single line here, which memmove allows, so the order
        // of the lines does not matter.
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
    // The part of dirty_ inside the band is taken out, shifted and clipped to the band again; the
    // part outside stays put. Without this, an area awaiting rendering would keep its old place
    // while its outdated pixels moved elsewhere.
    dirty_ -= b;
    dirty_ += inBand.translated(dx, dy) & b;
    QRect uncovered;
    // QRect::bottom() is the last row inside, hence the + 1. For a band of rows 0 to 99 and dy =
    // -20 the strip starts at 99 - 20 + 1 = 80 and is 20 high. Only one strip is kept, so a call
    // shifts along one axis, as the two separate calls in scrollTo do.
    if (dy < 0) uncovered = QRect(b.left(), b.bottom() + dy + 1, b.width(), -dy);
    if (dy > 0) uncovered = QRect(b.left(), b.top(), b.width(), dy);
    if (dx < 0) uncovered = QRect(b.right() + dx + 1, b.top(), -dx, b.height());
    if (dx > 0) uncovered = QRect(b.left(), b.top(), dx, b.height());
    dirty_ += uncovered;
}

void Grid::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    QSize s = viewport()->size();
    if (canvas_.size() != s) {
        // The old picture is dropped rather than stretched, and the whole canvas is marked for
        // rendering. The size is at least 1 x 1 because a QImage with an empty side is a null
        // image without pixels to fill.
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
    // Both steps are needed: dirty_ has the kept image rendered again from the data source, while
    // update() makes Qt send the paint event. Calling update() alone, as scrollTo does, only
    // composes the screen from the image.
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

// ---------------------------------------------------------------------------------------------
// Notifications

void Grid::invalidateFromRow(int row) {
    const GridGeometry g = cellGeometry();
    int nr = g.rows();
    if (nr <= 0) {
        repaintAll();
        return;
    }
    // After a deletion at the end, row can equal the new row count; the clamp then starts at the
    // last row that is left.
    int r = std::clamp(row, 0, nr - 1);
    binding::DataSource* ds = dataSource();
    const int nc = g.columns();
    // A merged block that began higher up has changed its extent too, so the start moves up while
    // some cell of the row is joined to the one above. If a block covers rows 5 to 7 and row is 7,
    // the walk passes 7 and 6 and stops at 5. kWalkMaxSteps bounds the climb.
    for (int steps = 0; r > 0 && steps < kWalkMaxSteps; ++steps) {
        bool up = false;
        for (int c = 0; c < nc && !up; ++c)
            up = ds->CellFlags(r, c) & kMergedUp;
        if (!up) break;
        --r;
    }
    // A scrolled row may lie above the visible band, even behind the fixed rows, so its top is
    // held at fixedBottom(). The title row is left out, as a change of rows does not alter the
    // column names.
    int y = r < g.fixedRows() ? g.rowTop(r) : std::max(g.rowTop(r), g.fixedBottom());
    y = std::max(y, g.headerRowPx());
    if (y < g.height()) repaintRect(QRect(0, y, g.width(), g.height() - y));
}

void Grid::invalidateFromColumn(int column) {
    const GridGeometry g = cellGeometry();
    int nc = g.columns();
    if (nc <= 0) {
        repaintAll();
        return;
    }
    int c = std::clamp(column, 0, nc - 1);
    binding::DataSource* ds = dataSource();
    const int nr = g.rows();
    for (int steps = 0; c > 0 && steps < kWalkMaxSteps; ++steps) {
        bool left = false;
        // Each column asks at most its first kWalkMaxSteps rows for a merge to the left, which
        // bounds the reads on a long table.
        for (int r = 0; r < nr && !left && r < kWalkMaxSteps; ++r)
            left = ds->CellFlags(r, c) & kMergedLeft;
        if (!left) break;
        --c;
    }
    int x = c < g.fixedColumns() ? g.columnLeft(c) : std::max(g.columnLeft(c), g.fixedRight());
    x = std::max(x, g.headerColumnPx());
    // The rectangle starts at the very top, unlike its height in invalidateFromRow, because the
    // column titles shift together with the columns.
    if (x < g.width()) repaintRect(QRect(x, 0, g.width() - x, g.height()));
}

void Grid::afterTableChange(bool rowsChanged, int code, const binding::IndexRange& range) {
    // This comes first: it drops an open editor and brings the scroll positions within the new
    // table, and the geometry taken next relies on those positions.
    recomputeScrollBars(false);
    const GridGeometry g = cellGeometry();
    const int nr = g.rows(), nc = g.columns();
    const bool insert = code == binding::kRowsInserted || code == binding::kColumnsInserted;
    const int total = rowsChanged ? nr : nc;
    // An insertion as large as the whole table means that there were no rows or columns before it,
    // so there is no earlier selection to carry over.
    if (nr <= 0 || nc <= 0 || (insert && range.count >= total)) {
        selectFirstCell();
        repaintAll();
        return;
    }
    // The selection follows its cell. Inserting 2 rows at 5 moves anchor 5 to 7 and leaves anchor
    // 4 alone. Deleting 3 rows from 4 gives anchor 5 the larger of 2 and 4, so an anchor inside
    // the deleted range lands on the row that took its place. Only the anchor is carried over; the
    // selection becomes its merged block.
    int anchor = rowsChanged ? anchorRow_ : anchorColumn_;
    int d = anchor;
    if (insert) {
        if (anchor >= range.first) d = anchor + range.count;
    } else if (anchor > range.first) {
        d = std::max(anchor - range.count, range.first);
    }
    if (rowsChanged)
        selectBlock(g.mergedBlock(std::clamp(d, g.fixedRows(), nr - 1),
                                  std::clamp(anchorColumn_, 0, nc - 1)));
    else
        selectBlock(g.mergedBlock(std::clamp(anchorRow_, 0, nr - 1),
                                  std::clamp(d, g.fixedColumns(), nc - 1)));
    updateOutline();
    if (rowsChanged)
        invalidateFromRow(range.first);
    else
        invalidateFromColumn(range.first);
}

int Grid::followRecord(int64_t record, int row, bool* gone) const {
    if (record == 0) return row;  // a row never read has no record to follow
    // nearest starts as row, so that is the answer should FindRow find neither the record nor a
    // better place. *gone is only ever set here, never cleared, so the caller has to start it as
    // false.
    int nearest = row;
    const int now = dataSource()->FindRow(record, row, &nearest);
    if (now >= 0) return now;
    *gone = true;
    return nearest;
}

void Grid::showNote(const std::string& text) {
    if (!note_) {
        note_ = new QLabel(viewport());
        note_->setAttribute(Qt::WA_TransparentForMouseEvents);
        note_->setFocusPolicy(Qt::NoFocus);
        note_->setAutoFillBackground(true);
        note_->setFrameShape(QFrame::Box);
        note_->setMargin(3);
        QPalette pal = note_->palette();
        pal.setColor(QPalette::Window, QColor(0xFF, 0xFF, 0xE1));  // the colour of a tip
        pal.setColor(QPalette::WindowText, Qt::black);
        note_->setPalette(pal);
        noteTimer_ = new QTimer(this);
        noteTimer_->setSingleShot(true);
        connect(noteTimer_, &QTimer::timeout, note_, &QWidget::hide);
    }
    note_->setText(platform::fromGbk(text));
    // The label takes its new size before it is moved, because its place is worked out from that
    // size. It keeps 4 pixels from the right and bottom edges; in a viewport too small for it, it
    // starts at 0 so that the beginning of the text stays readable.
    note_->adjustSize();
    const QSize room = viewport()->size();
    note_->move(std::max(0, room.width() - note_->width() - 4),
                std::max(0, room.height() - note_->height() - 4));
    note_->show();
    note_->raise();
    // Starting a timer that is already running restarts it, so a note that replaces another stays
    // for its full time.
    noteTimer_->start(kNoteMilliseconds);
}

QString Grid::noteText() const {
    return note_ && note_->isVisible() ? note_->text() : QString();
}

// After cells changed: a selection outside the table starts again at the first cell, and one that
// now cuts through a merged block shrinks to its corner.
void Grid::checkSelectionAfterCellChange() {
    if (!selectionValid()) {
        selectFirstCell();
        return;
    }
    binding::DataSource* ds = dataSource();
    int top = std::min(anchorRow_, endRow_), bottom = std::max(anchorRow_, endRow_);
    int left = std::min(anchorColumn_, endColumn_), right = std::max(anchorColumn_, endColumn_);
    // A block is cut when a cell on an edge of the selection is joined to one beyond that edge.
    // For rows 2 to 4, a cell in row 4 flagged kMergedDown reaches into row 5. Checking the four
    // edges is enough, as a block lying wholly inside crosses none of them.
    bool cuts = false;
    for (int c = left; c <= right && !cuts; ++c)
        cuts = (ds->CellFlags(top, c) & kMergedUp) || (ds->CellFlags(bottom, c) & kMergedDown);
    for (int r = top; r <= bottom && !cuts && r - top < kWalkMaxSteps; ++r)
        cuts = (ds->CellFlags(r, left) & kMergedLeft) || (ds->CellFlags(r, right) & kMergedRight);
    if (cuts) {
        anchorRow_ = endRow_ = top;
        anchorColumn_ = endColumn_ = left;
        updateOutline();
    }
}

void Grid::OnDataSourceChange(int32_t kind, int32_t code, binding::Payload payload) {
    // kind decides first, and only kTableChanged goes on to the second switch. For
    // kCurrentRowChanged, code is not a change code but the number of the new row.
    switch (kind) {
        case binding::kProviderChanged:
            recomputeScrollBars(true);
            selectFirstCell();
            repaintAll();
            return;
        case binding::kBeforeChange:
            // The edit has to be written now, while its row and column still name the cell it
            // began on. Once the change has happened, recomputeScrollBars would drop the text.
            CloseEditor(true);
            return;
        case binding::kCurrentRowChanged:
            if (const GridGeometry g = cellGeometry();
                g.isBound() && g.rows() > 0 && g.columns() > 0)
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
            // Without a usable payload the range stays empty at 0: the anchor does not move, and
            // everything from the first row or column on is repainted.
            binding::IndexRange range{0, 0};
            if (const binding::IndexRange* p = binding::AsIndexRange(payload)) range = *p;
            afterTableChange(code == binding::kRowsInserted || code == binding::kRowsDeleted, code,
                             range);
            return;
        }
        case binding::kCellsChanged: {
            // A grid that shows nothing (placed off its window, or not shown) has nothing to
            // draw again and no reason to read the table now: its next paint draws everything
            // again and looks at its selection.
            if (viewport()->visibleRegion().isEmpty()) {
                changedUnseen_ = true;
                return;
            }
            const binding::CellRange* cr = binding::AsCellRange(payload);
            const GridGeometry g = cellGeometry();
            if (cr && g.isBound() && cr->rowCount > 0 && cr->columnCount > 0) {
                // The corners are inclusive: column 2 with a count of 3 becomes 2 to 4. The
                // rectangle is then clipped to the table, so that ExpandToMergeBlocks and
                // blockRect get only cells that exist.
                binding::CellRect rect{cr->column, cr->row, cr->column + cr->columnCount - 1,
                                       cr->row + cr->rowCount - 1};
                rect.leftColumn = std::max(rect.leftColumn, 0);
                rect.topRow = std::max(rect.topRow, 0);
                rect.rightColumn = std::min(rect.rightColumn, g.columns() - 1);
                rect.bottomRow = std::min(rect.bottomRow, g.rows() - 1);
                if (rect.leftColumn <= rect.rightColumn && rect.topRow <= rect.bottomRow) {
                    // A merged block is drawn as one cell, so a change to one part of it means
                    // that the whole block must be drawn again.
                    dataSource()->ExpandToMergeBlocks(&rect);
                    // A pixel wider each way, so that the borders along its edges are drawn again.
                    repaintRect(
                        g.blockRect(rect.topRow, rect.leftColumn, rect.bottomRow, rect.rightColumn)
                            .adjusted(-1, -1, 1, 1));
                }
            }
            // This runs even when no usable range came with the notification, since the change may
            // have altered merges under the selection.
            checkSelectionAfterCellChange();
            return;
        }
        case binding::kRowHeightsChanged:
        case binding::kColumnWidthsChanged:
        case binding::kSettingsChanged:
            // New sizes leave the scroll ranges valid, because those count rows and columns; a
            // repaint is enough.
            repaintAll();
            return;
        default: {
            if (code < 0 || code > 12) return;
            // Reset and any other code the view does not know in detail. Other programs may have
            // removed records before the selection: it stays on the records it was on, which are
            // known by what the rows last showed, read before anything reads the table again.
            binding::DataSource* ds = dataSource();
            const int64_t anchorRecord = ds ? ds->RowIdentity(anchorRow_) : 0;
            const int64_t endRecord = ds ? ds->RowIdentity(endRow_) : 0;
            recomputeScrollBars(false);
            const GridGeometry g = cellGeometry();
            if (!g.isBound() || g.rows() <= 0 || g.columns() <= 0) {
                selectFirstCell();
                repaintAll();
                return;
            }
            // Only the current cell's record going is worth a word; the far corner just follows.
            bool gone = false, endGone = false;
            const int anchor = followRecord(anchorRecord, anchorRow_, &gone);
            const int end =
                endRow_ == anchorRow_ ? anchor : followRecord(endRecord, endRow_, &endGone);
            // Whatever row or column is found is brought into the scrolled part of the table, so
            // the selection does not land on a fixed row or column.
            const auto row = [&](int r) { return std::clamp(r, g.fixedRows(), g.rows() - 1); };
            const auto column = [&](int c) {
                return std::clamp(c, g.fixedColumns(), g.columns() - 1);
            };
            if (anchor == end && anchorColumn_ == endColumn_) {
                const Block b = g.mergedBlock(row(anchor), column(anchorColumn_));
                selectBlock(b);
                // The top left corner is asked for last, so it is the one left in view when the
                // block is larger than the viewport. The anchor comes last below for the same
                // reason.
                makeVisible(b.bottom, b.right);
                makeVisible(b.top, b.left);
            } else {
                anchorRow_ = row(anchor);
                endRow_ = row(end);
                anchorColumn_ = column(anchorColumn_);
                endColumn_ = column(endColumn_);
                makeVisible(endRow_, endColumn_);
                makeVisible(anchorRow_, anchorColumn_);
            }
            repaintAll();
            // The note and the signal come after the selection has settled, so both give the row
            // that is really current, counted from 1.
            if (gone) {
                showNote(platform::utf8ToGbk("原来所在的记录已被其他程序删除，当前行现在是第 ") +
                         std::to_string(anchorRow_ + 1) + platform::utf8ToGbk(" 行。"));
                emit currentRecordGone(anchorRow_ + 1);
            }
            return;
        }
    }
}

}  // namespace grid
