// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Grid: the spreadsheet-like view of a bound DataSource - a title row of column names, a number
// column of 1-based row numbers, scrolled cells, a selection with an exclusive-or outline, keyboard
// and mouse navigation, row and column resizing by dragging, in-place editing through a
// CellEditor, and copy and paste of cell blocks under the clipboard format "MGridCells".
//
// The grid stores nothing of the table: every count, size, title and cell is read from the data
// source when it is needed, and only for what is on screen. What it keeps is the picture it last
// painted (one image of the client area): the selection outline and the resize line are drawn over
// that image, so moving the selection fetches no cell, and scrolling moves the kept pixels and
// renders only the uncovered band.
//
// Geometry is in 0.1 mm (GridLayout), each size snapped to device pixels before it is added.
// Rows and columns are 0-based inside; the events report 1-based numbers.
//
// Where rows, columns and cells lie is GridGeometry's (grid_geometry.h). The members are defined
// by concern: binding, settings, scrolling and notifications in grid.cpp, painting in
// grid_paint.cpp, keyboard and mouse in grid_input.cpp, the selection in grid_selection.cpp,
// editing and the clipboard in grid_edit.cpp.
#pragma once

#include <QAbstractScrollArea>
#include <QImage>
#include <QPointer>
#include <QRegion>
#include <QString>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "binding/listener.h"
#include "grid/grid_geometry.h"
#include "grid/grid_layout.h"

class QDialog;
class QLabel;
class QTimer;
class QPainter;

namespace grid {

class Cell;
class CellEditor;

// Bits of the options word.
enum GridOption : uint32_t {
    kMultiSelect = 0x1,
    kShowHeaders = 0x2,
    kShowGridLines = 0x4,
    kPasteGrows = 0x10,
    kNoRowResize = 0x20,
    kNoColumnResize = 0x40,
};
inline constexpr uint32_t kDefaultOptions = 0x17;

// Name of the clipboard format that carries a CellBlock.
inline constexpr char kClipboardFormat[] = "MGridCells";

class Grid : public QAbstractScrollArea, public binding::DataSourceListener {
    Q_OBJECT
  public:
    explicit Grid(QWidget* parent = nullptr);
    ~Grid() override;

    // ---- binding ----
    // Attaches (or detaches with nullptr), resets the scroll bars to 0, selects the first cell
    // and repaints everything.
    void bind(binding::DataSource* source);
    binding::DataSource* source() const { return dataSource(); }

    // ---- display settings ----
    uint32_t borderColor() const { return borderColor_; }
    uint32_t backColor() const { return backColor_; }
    void setBorderColor(uint32_t color);
    void setBackColor(uint32_t color);
    // Tenths of a percent (1000 = 100 %), both directions. Not clamped here; a value of 0 or below
    // shows nothing of the cells (the component clamps what users set).
    int zoomX() const { return layout_.zoomX(); }
    int zoomY() const { return layout_.zoomY(); }
    void setZoom(int zoomX, int zoomY);
    uint32_t options() const { return options_; }
    void setOptions(uint32_t options);
    bool hasOption(uint32_t bit) const { return (options_ & bit) != 0; }
    const GridLayout& layout() const { return layout_; }
    int headerColumnWidth() const { return headerColumnWidth_; }  // 0.1 mm at 100 %
    int headerRowHeight() const { return headerRowHeight_; }

    // ---- geometry and scrolling ----
    // Where rows, columns and cells lie at the present scroll positions and viewport size.
    GridGeometry cellGeometry() const;
    void recomputeScrollBars(bool resetPositions);
    int horizontalPosition() const { return hpos_; }
    int verticalPosition() const { return vpos_; }
    // -1 leaves a position unchanged.
    void scrollTo(int horizontal, int vertical);
    using VisibleRange = GridGeometry::VisibleRange;
    VisibleRange visibleRange(int horizontal, int vertical) const;
    // The rectangle of the merged block holding (row, column), in viewport pixels. Far off-screen
    // edges are not exact (they are only known to lie beyond the viewport).
    QRect cellRect(int row, int column) const;
    // Repaints (re-renders from the data source) a rectangle of the viewport, or all of it.
    void repaintRect(const QRect& rect);
    void repaintAll();

    // ---- selection ----
    int anchorRow() const { return anchorRow_; }
    int anchorColumn() const { return anchorColumn_; }
    int endRow() const { return endRow_; }
    int endColumn() const { return endColumn_; }
    void SetCurrentCell(int row, int column, bool extend, bool redrawOutline, bool scrollIntoView);
    void ExtendSelection(int row, int column, bool redrawOutline);
    void SelectAll();
    void makeVisible(int row, int column);
    bool selectionValid() const;

    // ---- editing ----
    // typed: the GBK text typed to start the edit, or nullptr to edit the cell's own text.
    void BeginEdit(const std::string* typed);
    // commit: the editor writes its text back (COMMIT_EDIT); without, the edit is dropped.
    void CloseEditor(bool commit);
    CellEditor* editor() const;
    // The editor's report: row, column and its final GBK text.
    void EndEdit(int row, int column, const std::string& text);
    // Whether the open edit's text is stored as typed: shown as the editor shows it, typed its
    // UTF-8 with the stored line ends. *stored the GBK to store, or false with *refusal (GBK:
    // the field, the text and why). The cell's own text, unchanged, is always taken.
    bool takesEditText(int column, const QString& shown, const std::string& typed,
                       std::string* stored, std::string* refusal) const;

    // ---- clipboard ----
    void Copy();
    void Paste();

    // ---- find ----
    // From the record after the current cell's row (wrapping round to it), the first row with a
    // scrolled cell whose display text holds needle (GBK; ASCII letters in either case, a
    // double-byte character only whole). It becomes the current cell; false when none holds it.
    bool FindNext(const std::string& needle);
    // Ctrl+F: the find box beside the grid; F3: the last text again (the box when there is none
    // yet, or when nothing holds it, saying so).
    void openFind();
    void findAgain();
    QDialog* findBox() const;

    // True while some cell of the grid is where the user can see it: a grid moved outside its
    // window, hidden or cut down to its headers takes no change from the keyboard.
    bool showsCells() const;
    // A row or column boundary is being dragged: the grid owns Escape until the drag ends.
    bool isResizing() const { return resize_.active; }

    // ---- hit tests (viewport pixels) ----
    bool HitTestCell(const QPoint& point, int* row, int* column) const;
    // Row boundary (row >= 0) or column boundary (column >= 0) under the point; position is the
    // boundary in viewport pixels.
    bool HitTestBoundary(const QPoint& point, int* row, int* column, int* position) const;

    // Renders the cells of the given viewport region with painter (already set up for the
    // viewport's pixel coordinates). The paint event renders into the kept image with it; tests
    // and printing can render anywhere.
    void paintCells(QPainter& painter, const QRegion& region);

    // The viewport area rendered from the data source by paint events since the last call (the
    // bands, not the kept image copied to the screen): a measure of repaint work.
    QRegion takeRendered();
    // The area that still waits to be rendered.
    const QRegion& pendingRender() const { return dirty_; }

    // The note shown over the cells' lower right corner for a few seconds (it takes neither the
    // focus nor a click), and its text while it is shown.
    void showNote(const std::string& gbk);
    QString noteText() const;

    // DataSourceListener
    void OnDataSourceChange(int32_t kind, int32_t code, binding::Payload payload) override;

  signals:
    void currentCellChanged();
    void selectionChanged();
    void cellsEdited(int row, int column, int rowCount, int columnCount);  // 1-based row/column
    void rowResized(int row);                                              // 1-based
    void columnResized(int column);                                        // 1-based
    void tableGrown();
    // An edit or a paste was asked for while the data source is read-only.
    void editRefused();
    // The text of a finished edit was not stored (its record is gone, or the write failed).
    void editNotStored();
    // A typed or pasted text was refused (GBK: the field, the text and why); the edit stays
    // open, the paste stored nothing.
    void valueRefused(const std::string& refusal, bool paste);
    void gotFocus();
    void lostFocus();
    // Another program removed the record of the current cell: row (1-based) is current instead.
    void currentRecordGone(int row);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

  public:
    // An input method's composition in progress over the current cell (empty when none).
    const QString& preedit() const { return preedit_; }
    // What a screen reader says of the current cell: its column's title, its row and its text.
    QString currentCellDescription() const;

  private:
    void checkSelectionAfterCellChange();
    // Input methods and screen readers (grid_access.cpp).
    QRect preeditRect() const;  // where the composition shows, in viewport pixels
    void setPreedit(const QString& text);
    void drawPreedit(QPainter& p);
    void announceCurrentCell();
    friend class CellEditor;
    friend class FindBox;
    struct Screen;  // the rows, columns and cells one paint covers (grid_paint.cpp)
    using Block = GridGeometry::Block;

    bool isBound() const;  // a data source with a provider

    // painting (grid_paint.cpp)
    QRegion paintBackgrounds(QPainter& p, Screen& s);
    void paintHeaders(QPainter& p, const GridGeometry& g, const QRect& area);
    void paintEdgeBorders(QPainter& p, const Screen& s);
    void paintContentsAndBorders(QPainter& p, Screen& s);
    void paintCellContent(QPainter& p, const Cell& cell, const QRect& rect);
    void paintBorders(QPainter& p, const Cell& cell, int row, int column, const QRect& rect,
                      bool allSides, bool fixed);
    QColor cellBackground(const Cell& cell, bool fixed) const;
    QFont cellFont(const Cell& cell) const;
    QRect outlineRect() const;
    void drawOverlay(QPainter& p, const QRegion& region);
    void updateOutline();  // asks for the outline's area to be recomposed

    // scrolling and notifications (grid.cpp)
    void invalidateFromRow(int row);
    void invalidateFromColumn(int column);
    void scrollImage(int dx, int dy, const QRect& band);
    void setPositions(int h, int v);
    void measureHeaders();
    void afterTableChange(bool rowsChanged, int code, const binding::IndexRange& range);
    // The row where the record last seen at row is now (record 0: row itself); where it is gone,
    // the row that stands in its place, and *gone set.
    int followRecord(int64_t record, int row, bool* gone) const;

    // selection (grid_selection.cpp)
    void saveSelection();
    void raiseSelectionEvents();
    void selectFirstCell();
    void selectBlock(const Block& b);

    // input (grid_input.cpp)
    void beginResize(int row, int column, int position, const QPoint& at);
    void endResize(const QPoint& at, bool cancel);
    void typeText(const QString& text);
    // Paste: whether a block of rows x columns at (top, left) fits the table as it may grow; a
    // text's judgement for its target cell (row and column for the message; gbkText when the
    // text is GBK already, typed its UTF-8); a block under the grid's own format checked, with
    // every text as it is to be stored; a table of another program's texts as such a block.
    // Each false with *refusal (GBK).
    bool pasteFits(int rows, int columns, int top, int left, std::string* refusal) const;
    bool pasteTakes(int row, int column, std::string_view typed, const std::string* gbkText,
                    std::string* stored, std::string* refusal) const;
    bool checkedBlock(const QByteArray& bytes, int top, int left, std::string* block,
                      std::string* refusal) const;
    bool blockFromTable(const std::vector<std::vector<std::string>>& table, int top, int left,
                        std::string* block, std::string* refusal) const;
    // BeginEdit with the typed characters as they came.
    void beginEdit(const QString* typed);

    GridLayout layout_;
    uint32_t borderColor_ = 0;
    uint32_t backColor_ = 0xFFFFFF;
    uint32_t options_ = kDefaultOptions;
    int headerColumnWidth_ = 0;
    int headerRowHeight_ = 0;
    int hpos_ = 0;
    int vpos_ = 0;
    int anchorRow_ = 0, anchorColumn_ = 0, endRow_ = 0, endColumn_ = 0;
    int savedAnchorRow_ = 0, savedAnchorColumn_ = 0, savedEndRow_ = 0, savedEndColumn_ = 0;
    bool outlineShown_ = true;
    QRect drawnOutline_;  // where the overlay last showed the outline
    bool pressedOnCurrent_ = false;
    bool movedWhilePressed_ = false;
    bool captured_ = false;
    bool settingBars_ = false;
    QPointer<CellEditor> editor_;
    // The record the open editor began on, as its data source identifies it (0: by row number).
    int64_t editIdentity_ = 0;
    // The cell's text when the edit began, stored and as the editor shows it.
    std::string editOriginal_;
    QString editOriginalShown_;
    bool changedUnseen_ = false;  // cells changed while nothing was shown
    QPointer<QDialog> find_;
    QPointer<QLabel> note_;
    QTimer* noteTimer_ = nullptr;
    std::string lastFind_;  // GBK

    struct Resize {
        bool active = false;
        int row = -1, column = -1;
        int position = 0;  // boundary, viewport pixels
        int line = 0;      // where the dotted line is, viewport pixels
    } resize_;
    QRect drawnResizeLine_;

    QImage canvas_;  // what was last rendered, without the overlay
    QRegion dirty_;  // parts of canvas_ that must be rendered again
    QRegion rendered_;
    int renderMode_ = 0;  // 0 on screen; other values only while printing
    QString preedit_;     // the input method's composition, shown over the current cell
};

}  // namespace grid
