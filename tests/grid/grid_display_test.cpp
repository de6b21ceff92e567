// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The grid's geometry, scroll bars and painting, and the cost of its paints counted in cell
// fetches.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFontMetrics>
#include <QImage>
#include <QScrollBar>

#include <memory>

#include <algorithm>

#include "grid/grid_layout.h"
#include "grid_fixture.h"
#include "qtedge/qt_text.h"

namespace {

TEST(GridLayout, MapsTenthsOfMillimetresToSnappedPixels) {
    struct Case {
        int dpi, zoom, units, px;
    } cases[] = {
        {96, 1000, 254, 96},  {96, 1000, 40, 15},    {96, 2000, 40, 30}, {96, 1000, 0, 0},
        {96, 1000, -40, -15}, {120, 1000, 254, 120}, {96, 0, 500, 0},    {96, -1000, 500, 0},
    };
    for (const Case& c : cases) {
        grid::GridLayout l(c.dpi, c.dpi, c.zoom, c.zoom);
        EXPECT_EQ(l.toDeviceX(c.units), c.px) << c.units << " at " << c.zoom;
        EXPECT_EQ(l.toDeviceY(c.units), c.px);
    }
    // Sizes are snapped before they are added: 100 columns of 27 units (10.2 px) end on pixel
    // 1000, not 1020.4.
    grid::GridLayout l(96, 96);
    int x = 0;
    for (int i = 0; i < 100; ++i)
        x += l.toDeviceX(27);
    EXPECT_EQ(x, 1000);
    EXPECT_EQ(l.snapX(27), l.toLogicalX(10));
    // Extreme values saturate instead of overflowing.
    grid::GridLayout huge(96, 96, 1000000, 1000000);
    EXPECT_EQ(huge.toDeviceX(INT32_MAX), INT32_MAX);
}

class GridDisplay : public gridtest::GridTest {
  protected:
    QImage screen() {
        return grid->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }
};

TEST_F(GridDisplay, ScrollRangesFollowCountsNotTheWindow) {
    struct Case {
        int rows, columns, vmax, hmax;
    } cases[] = {{3, 4, 2, 3}, {1, 1, 0, 0}, {5, 2, 4, 1}, {0, 4, 0, 3}, {1000000, 4, 999999, 3}};
    for (const Case& c : cases) {
        use(c.rows, c.columns);
        EXPECT_EQ(grid->verticalScrollBar()->minimum(), 0);
        EXPECT_EQ(grid->verticalScrollBar()->maximum(), c.vmax) << c.rows << " rows";
        EXPECT_EQ(grid->horizontalScrollBar()->maximum(), c.hmax) << c.columns << " columns";
        // A range of 0..0 hides the bar.
        EXPECT_EQ(grid->verticalScrollBar()->isVisibleTo(grid.get()), c.vmax > 0) << c.rows;
    }
    grid->bind(nullptr);
    EXPECT_EQ(grid->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(grid->horizontalScrollBar()->maximum(), 0);
}

TEST_F(GridDisplay, EmptyTablePaintsOnlyTheBackground) {
    use(0, 4);
    QImage img = screen();
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            ASSERT_EQ(img.pixel(x, y), qRgb(255, 255, 255)) << x << "," << y;
    EXPECT_TRUE(gridtest::drawnTexts(*grid).empty());
    // An unbound grid too, in its own background colour.
    grid->bind(nullptr);
    grid->setBackColor(0x0000FF);  // red, as 0x00BBGGRR
    gridtest::settle(*grid);
    EXPECT_EQ(screen().pixel(100, 100), qRgb(255, 0, 0));
}

TEST_F(GridDisplay, TitleRowShowsColumnNamesAndNumberColumnRowNumbers) {
    use(3, 3);
    provider->names = {"\xd0\xd5\xc3\xfb", "\xd0\xd4\xb1\xf0"};  // 姓名, 性别
    grid->repaintAll();
    auto texts = gridtest::drawnTexts(*grid);
    EXPECT_TRUE(gridtest::hasText(texts, QString::fromUtf8("姓名")));
    EXPECT_TRUE(gridtest::hasText(texts, QString::fromUtf8("性别")));
    EXPECT_TRUE(gridtest::hasText(texts, "3"));  // the base provider's name of column 2
    for (const char* s : {"1", "2", "r0c0", "r2c2"})
        EXPECT_TRUE(gridtest::hasText(texts, s)) << s;
    EXPECT_FALSE(gridtest::hasText(texts, "4"));  // only three rows

    // The title row and number column are button-face, the cells white with light grid lines.
    gridtest::settle(*grid);
    QImage img = screen();
    const QRgb face = QApplication::palette().color(QPalette::Button).rgb();
    QRect c00 = grid->cellRect(0, 0), c11 = grid->cellRect(1, 1);
    EXPECT_EQ(img.pixel(c00.left() + 3, 3), face);
    EXPECT_EQ(img.pixel(3, c00.top() + 3), face);
    EXPECT_EQ(img.pixel(c11.right(), c11.top() + 5), qRgb(0xC0, 0xC0, 0xC0));
    EXPECT_EQ(img.pixel(c11.center()), qRgb(255, 255, 255));
    // The selection outline inverts the pixels it covers: black over the white cell.
    EXPECT_EQ(img.pixel(c00.left(), c00.center().y()), qRgb(0, 0, 0));
    // Without headers the cells start at the top-left corner and no title is drawn.
    grid->setOptions(grid->options() & ~grid::kShowHeaders);
    EXPECT_EQ(grid->cellRect(0, 0).topLeft(), QPoint(0, 0));
    EXPECT_FALSE(gridtest::hasText(gridtest::drawnTexts(*grid), QString::fromUtf8("姓名")));
    // Without grid lines either, cells without borders show no line at all.
    grid->setOptions(grid->options() & ~grid::kShowGridLines);
    gridtest::settle(*grid);
    img = screen();
    c11 = grid->cellRect(1, 1);
    EXPECT_EQ(img.pixel(c11.right(), c11.center().y()), qRgb(255, 255, 255));
    EXPECT_EQ(img.pixel(c11.center().x(), c11.bottom()), qRgb(255, 255, 255));
}

TEST_F(GridDisplay, TitlesWiderThanTheirBoxAreClippedToIt) {
    // A column dragged narrower than its name: the name must not spill over the corner box or
    // the neighbouring title.
    use(3, 2);
    provider->names = {"WWWWWWWWWW", ""};
    provider->columnWidths[0] = 40;
    grid->repaintAll();
    gridtest::settle(*grid);
    QImage img = screen();
    const QRgb face = QApplication::palette().color(QPalette::Button).rgb();
    const QRect c0 = grid->cellRect(0, 0), c1 = grid->cellRect(0, 1);
    const int y0 = grid->layout().toDeviceY(grid->headerRowHeight()) / 4;
    const int y1 = grid->layout().toDeviceY(grid->headerRowHeight()) * 3 / 4;
    for (int y = y0; y <= y1; ++y) {
        for (int x = 3; x < c0.left() - 2; ++x)
            ASSERT_EQ(img.pixel(x, y), face) << "corner box at " << x << "," << y;
        for (int x = c1.left() + 2; x < c1.left() + 60; ++x)
            ASSERT_EQ(img.pixel(x, y), face) << "next title at " << x << "," << y;
    }
}

TEST_F(GridDisplay, ZeroNumberShowsEmptyAndBordersFollowTheirBits) {
    use(3, 3);
    grid::Cell zero;
    zero.flags = grid::kDefaultFlags | grid::DataTypeFlags(grid::kTypeInt) | grid::kBorderRight;
    zero.SetText("0");
    provider->stored[{1, 1}] = zero;
    grid->repaintAll();
    auto texts = gridtest::drawnTexts(*grid);
    EXPECT_FALSE(gridtest::hasText(texts, "0"));
    EXPECT_TRUE(gridtest::hasText(texts, "r1c0"));
    gridtest::settle(*grid);
    QRect r = grid->cellRect(1, 1);
    EXPECT_EQ(screen().pixel(r.right(), r.center().y()), qRgb(0, 0, 0));  // BorderColor black
}

TEST_F(GridDisplay, DoubleZoomDoublesCellsButNotPictures) {
    use(3, 3);
    QImage red(12, 8, QImage::Format_RGB32);
    red.fill(qRgb(255, 0, 0));
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    red.save(&buf, "PNG");
    grid::Cell pic;
    pic.flags = grid::kPictureData | 1;
    ASSERT_TRUE(pic.SetBytes(png.constData(), size_t(png.size())));
    provider->stored[{0, 0}] = pic;

    auto redBox = [&] {
        gridtest::settle(*grid);
        QImage img = screen();
        QRect box;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (img.pixel(x, y) == qRgb(255, 0, 0)) box |= QRect(x, y, 1, 1);
        return box;
    };
    grid->repaintAll();
    QRect c100 = grid->cellRect(1, 1);
    QRect p100 = redBox();
    grid->setZoom(2000, 2000);
    QRect c200 = grid->cellRect(1, 1);
    QRect p200 = redBox();
    EXPECT_NEAR(c200.width(), 2 * c100.width(), 1);
    EXPECT_NEAR(c200.height(), 2 * c100.height(), 1);
    EXPECT_EQ(p100.size(), QSize(12, 8));
    EXPECT_EQ(p200.size(), QSize(12, 8));
    // The picture sits inside the cell's margin, which does scale.
    EXPECT_GT(p200.left(), p100.left());
}

TEST_F(GridDisplay, PaintFetchesOnlyTheRowsOnScreen) {
    int64_t fetches[2];
    int i = 0;
    for (int rows : {100, 1000000}) {
        use(rows, 6);
        provider->resetCounts();
        grid->repaintAll();
        gridtest::settle(*grid);
        fetches[i++] = provider->dataFetches;
    }
    EXPECT_EQ(fetches[0], fetches[1]);
    auto v = grid->visibleRange(0, 0);
    // Every cell that shows, the partly shown row and column included, and nothing else.
    EXPECT_LE(fetches[0], int64_t(v.lastRow - v.firstRow + 2) * (v.lastColumn - v.firstColumn + 2));
    EXPECT_GT(fetches[0], 0);
    // Far down the table the paint costs the same.
    grid->scrollTo(-1, 999000);
    gridtest::settle(*grid);
    provider->resetCounts();
    grid->repaintAll();
    gridtest::settle(*grid);
    EXPECT_EQ(provider->dataFetches, fetches[0]);
}

TEST_F(GridDisplay, MovingTheSelectionFetchesNoCellContent) {
    use(1000, 6);
    provider->resetCounts();
    (void)grid->takeRendered();
    grid->setFocus();
    for (int key : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Right, Qt::Key_Up}) {
        QTest::keyClick(grid.get(), Qt::Key(key));
        gridtest::settle(*grid);
    }
    EXPECT_EQ(grid->anchorRow(), 1);
    EXPECT_EQ(grid->anchorColumn(), 1);
    EXPECT_EQ(provider->dataFetches, 0);
    EXPECT_TRUE(grid->takeRendered().isEmpty());
    // Only the merge lookup of each target cell reads attributes.
    EXPECT_LE(provider->flagFetches, 4 * 2);
}

TEST_F(GridDisplay, ScrollingOneRowRendersOneRowBand) {
    use(1000, 6);
    (void)grid->takeRendered();
    provider->resetCounts();
    grid->scrollTo(-1, 1);
    gridtest::settle(*grid);
    QRect band = grid->takeRendered().boundingRect();
    const int rowPx = grid->layout().toDeviceY(50);
    EXPECT_EQ(band.height(), rowPx);
    EXPECT_EQ(band.bottom(), grid->viewport()->height() - 1);
    auto v = grid->visibleRange(0, 1);
    EXPECT_LE(provider->dataFetches, int64_t(2) * (v.lastColumn - v.firstColumn + 2));
    // Scrolling back uncovers the band below the title row.
    grid->scrollTo(-1, 0);
    gridtest::settle(*grid);
    band = grid->takeRendered().boundingRect();
    EXPECT_EQ(band.top(), grid->cellRect(0, 0).top());
    EXPECT_EQ(band.height(), rowPx);
    // The number column moved with the cells and shows the right numbers.
    EXPECT_TRUE(gridtest::hasText(gridtest::drawnTexts(*grid), "1"));
}

TEST_F(GridDisplay, ScrollToClampsAndWheelMovesByNotches) {
    use(100, 6);
    grid->scrollTo(-1, 5000);
    EXPECT_EQ(grid->verticalPosition(), 99);
    grid->scrollTo(-1, 10);
    QWheelEvent down(QPointF(50, 50), grid->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, -240),
                     Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(grid->viewport(), &down);
    EXPECT_EQ(grid->verticalPosition(), 12);
    QWheelEvent small(QPointF(50, 50), grid->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, 60),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(grid->viewport(), &small);
    EXPECT_EQ(grid->verticalPosition(), 12);
    QWheelEvent ctrl(QPointF(50, 50), grid->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, 240),
                     Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(grid->viewport(), &ctrl);
    EXPECT_EQ(grid->verticalPosition(), 12);
    // The first visible row follows the position and sits right below the title row.
    EXPECT_EQ(grid->visibleRange(0, 12).firstRow, 12);
    EXPECT_EQ(grid->cellRect(12, 0).top(), grid->layout().toDeviceY(grid->headerRowHeight()));
    EXPECT_LT(grid->cellRect(11, 0).top(), grid->cellRect(12, 0).top());
}

TEST_F(GridDisplay, MergedBlockDrawsItsOriginOnceOverTheBlock) {
    use(4, 4);
    grid::Cell origin, right, below, corner;
    origin.flags = 1 | grid::kMergedRight | grid::kMergedDown;
    origin.SetText("merged");
    origin.backColor = 0x00FF00;  // green
    right.flags = 1 | grid::kMergedLeft | grid::kMergedDown;
    below.flags = 1 | grid::kMergedUp | grid::kMergedRight;
    corner.flags = 1 | grid::kMergedLeft | grid::kMergedUp;
    provider->stored[{1, 1}] = origin;
    provider->stored[{1, 2}] = right;
    provider->stored[{2, 1}] = below;
    provider->stored[{2, 2}] = corner;
    grid->repaintAll();
    QRect block = grid->cellRect(2, 2);
    EXPECT_EQ(block, grid->cellRect(1, 1));
    EXPECT_EQ(block.topLeft(), grid->cellRect(1, 1).topLeft());
    EXPECT_EQ(block.width(), grid->layout().toDeviceX(200) * 2);
    auto texts = gridtest::drawnTexts(*grid);
    int n = 0;
    for (const auto& t : texts)
        n += t.text == "merged";
    EXPECT_EQ(n, 1);
    gridtest::settle(*grid);
    QImage img = screen();
    // No grid line runs through the block.
    EXPECT_EQ(img.pixel(grid->cellRect(1, 1).center()), qRgb(0, 255, 0));
    QRect first(grid->cellRect(1, 0).right() + 1, block.top(), grid->layout().toDeviceX(200),
                block.height());
    EXPECT_EQ(img.pixel(first.right(), block.center().y()), qRgb(0, 255, 0));
    // Selecting a member selects the whole block.
    grid->SetCurrentCell(2, 2, false, true, true);
    EXPECT_EQ(grid->anchorRow(), 1);
    EXPECT_EQ(grid->anchorColumn(), 1);
    EXPECT_EQ(grid->endRow(), 2);
    EXPECT_EQ(grid->endColumn(), 2);
    // Extending from a neighbour into the block takes all of it; the anchor keeps its side.
    grid->SetCurrentCell(1, 0, false, true, true);
    grid->ExtendSelection(1, 1, true);
    EXPECT_EQ(grid->anchorRow(), 1);
    EXPECT_EQ(grid->anchorColumn(), 0);
    EXPECT_EQ(grid->endRow(), 2);
    EXPECT_EQ(grid->endColumn(), 2);
    grid->SetCurrentCell(3, 3, false, true, true);
    grid->ExtendSelection(2, 2, true);
    EXPECT_EQ(grid->anchorRow(), 3);
    EXPECT_EQ(grid->anchorColumn(), 3);
    EXPECT_EQ(grid->endRow(), 1);
    EXPECT_EQ(grid->endColumn(), 1);
    // A block that appears under a selection and is cut by it collapses the selection to its
    // top-left cell when the cells change.
    grid->SetCurrentCell(3, 0, false, true, true);
    grid->ExtendSelection(3, 3, true);
    grid::Cell top, bottom;
    top.flags = 1 | grid::kMergedDown;
    bottom.flags = 1 | grid::kMergedUp;
    provider->stored[{3, 3}] = top;
    provider->stored[{4, 3}] = bottom;
    ASSERT_TRUE(source->SetCellText(3, 0, "x"));
    EXPECT_EQ(grid->anchorRow(), 3);
    EXPECT_EQ(grid->anchorColumn(), 0);
    EXPECT_EQ(grid->endRow(), 3);
    EXPECT_EQ(grid->endColumn(), 0);
}

TEST_F(GridDisplay, ABlockWhoseOriginIsScrolledAwayFetchesItOncePerPaint) {
    use(100, 4);
    grid::Cell origin, member;
    origin.flags = 1 | grid::kMergedDown;
    origin.backColor = 0x00FF00;  // green
    member.flags = 1 | grid::kMergedUp;
    provider->stored[{0, 1}] = origin;
    provider->stored[{1, 1}] = member;
    grid->scrollTo(-1, 1);  // row 0 above the viewport, row 1 the first one shown
    gridtest::settle(*grid);
    provider->resetCounts();
    grid->repaintAll();
    gridtest::settle(*grid);
    EXPECT_EQ(provider->contentFetches[std::pair(0, 1)], 1);
    // The fetched origin is what the shown part of the block paints with.
    const QRect block = grid->cellRect(1, 1);
    EXPECT_EQ(screen().pixel(block.center().x(), block.bottom() - 2), qRgb(0, 255, 0));
}

TEST_F(GridDisplay, TextFollowsAlignmentWrapsAndDiagonalsDraw) {
    use(12, 3);
    provider->columnWidths[0] = 600;
    // Each alignment in its own tall row, to tell top, middle and bottom apart.
    for (int a = 1; a <= 9; ++a) {
        provider->rowHeights[a - 1] = 150;
        grid::Cell c;
        c.flags = uint32_t(a);
        c.SetText("A" + std::to_string(a));
        provider->stored[{a - 1, 0}] = c;
    }
    grid->resize(900, 1400);
    gridtest::settle(*grid);
    auto texts = gridtest::drawnTexts(*grid);
    auto posOf = [&](const std::string& s) {
        for (const auto& t : texts)
            if (t.text == QString::fromStdString(s)) return t.at;
        ADD_FAILURE() << s << " not drawn";
        return QPointF();
    };
    for (int row = 0; row < 3; ++row) {
        const int a = row * 3 + 1;  // 1 4 7: left; 2 5 8: centre; 3 6 9: right
        QRect r = grid->cellRect(a - 1, 0);
        QPointF left = posOf("A" + std::to_string(a)), centre = posOf("A" + std::to_string(a + 1)),
                right = posOf("A" + std::to_string(a + 2));
        EXPECT_LT(left.x(), r.left() + r.width() / 4) << a;
        EXPECT_NEAR(centre.x() - grid->cellRect(a, 0).left(), r.width() / 2, r.width() / 8) << a;
        EXPECT_GT(right.x() - grid->cellRect(a + 1, 0).left(), r.width() * 3 / 4) << a;
    }
    // Top, middle and bottom, each relative to its own cell.
    auto rel = [&](int a) {
        return posOf("A" + std::to_string(a)).y() - grid->cellRect(a - 1, 0).top();
    };
    EXPECT_LT(rel(1), rel(4));
    EXPECT_LT(rel(4), rel(7));
    EXPECT_NEAR(rel(2), rel(1), 1);
    EXPECT_NEAR(rel(9), rel(7), 1);
    EXPECT_LE(rel(7), grid->cellRect(6, 0).height());

    // A text wider than its cell, or with a line break, wraps from the top, inside the cell.
    grid::Cell wide;
    wide.SetText("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu");
    provider->stored[{9, 1}] = wide;
    grid::Cell twoLines;
    twoLines.SetText("one\r\ntwo");
    provider->stored[{10, 1}] = twoLines;
    provider->rowHeights[9] = provider->rowHeights[10] = 300;
    texts = gridtest::drawnTexts(*grid);
    QRect wr = grid->cellRect(9, 1), tr = grid->cellRect(10, 1);
    std::vector<QPointF> inWide, inTwo;
    for (const auto& t : texts) {
        if (wr.contains(t.at.toPoint()) && t.text != "10") inWide.push_back(t.at);
        if (tr.contains(t.at.toPoint()) && t.text != "11") inTwo.push_back(t.at);
    }
    ASSERT_GE(inWide.size(), 2u);
    EXPECT_GT(inWide.back().y(), inWide.front().y());
    ASSERT_EQ(inTwo.size(), 2u);
    EXPECT_GT(inTwo[1].y(), inTwo[0].y());

    // A diagonal runs through the middle of its cell in the border colour.
    grid::Cell diag;
    diag.flags = 1 | grid::kDiagonalDown;
    provider->stored[{11, 2}] = diag;
    grid->setBorderColor(0xFF0000);  // blue
    gridtest::settle(*grid);
    QRect dr = grid->cellRect(11, 2);
    QImage img = screen();
    const int dx = dr.width() / 2, dy = dx * (dr.height() - 1) / std::max(1, dr.width() - 1);
    bool blue = false;
    for (int e = -1; e <= 1; ++e)
        blue |= img.pixel(dr.left() + dx, dr.top() + dy + e) == qRgb(0, 0, 255);
    EXPECT_TRUE(blue);
}

TEST_F(GridDisplay, PictureSizingModes) {
    use(2, 2);
    provider->rowHeights[0] = 200;
    provider->columnWidths[0] = 400;
    QImage red(12, 8, QImage::Format_RGB32);
    red.fill(qRgb(255, 0, 0));
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    red.save(&buf, "PNG");
    const grid::GridLayout& l = grid->layout();
    const int margin = l.toDeviceX(grid::kDefaultMargin);
    struct Case {
        int align;
        const char* expect;  // natural, natural-centred, stretch, grown, tiled
    } cases[] = {{1, "natural"}, {9, "natural"}, {10, "stretch"}, {11, "natural-centred"},
                 {12, "grown"},  {13, "tiled"},  {14, "tiled"}};
    for (const Case& c : cases) {
        grid::Cell pic;
        pic.flags = grid::kPictureData | uint32_t(c.align);
        ASSERT_TRUE(pic.SetBytes(png.constData(), size_t(png.size())));
        provider->stored[{0, 0}] = pic;
        grid->SetCurrentCell(1, 1, false, true, true);  // keep the outline off the picture
        grid->repaintAll();
        gridtest::settle(*grid);
        QImage img = screen();
        QRect box;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (img.pixel(x, y) == qRgb(255, 0, 0)) box |= QRect(x, y, 1, 1);
        QRect inner = grid->cellRect(0, 0).adjusted(margin, margin, -margin, -margin);
        const std::string e = c.expect;
        if (e == "natural") {
            EXPECT_EQ(box.size(), QSize(12, 8)) << c.align;
            EXPECT_EQ(c.align == 1 ? box.topLeft() : box.bottomRight(),
                      c.align == 1 ? inner.topLeft() : inner.bottomRight())
                << c.align;
        } else if (e == "natural-centred") {
            EXPECT_EQ(box.size(), QSize(12, 8));  // never enlarged
            EXPECT_NEAR(box.center().x(), inner.center().x(), 1);
        } else if (e == "stretch" || e == "tiled") {
            EXPECT_EQ(box, inner) << c.align;
        } else {
            // Scaled up to the limiting side, proportions kept, centred.
            EXPECT_EQ(box.height(), inner.height());
            EXPECT_NEAR(box.width(), inner.height() * 12 / 8, 2);
            EXPECT_NEAR(box.center().x(), inner.center().x(), 1);
        }
    }
    // A picture that cannot be decoded draws nothing, and raw bytes are never drawn.
    grid::Cell bad;
    bad.flags = grid::kPictureData | 1;
    ASSERT_TRUE(bad.SetBytes("not a picture", 13));
    provider->stored[{0, 0}] = bad;
    grid->repaintAll();
    gridtest::settle(*grid);
    EXPECT_EQ(screen().pixel(grid->cellRect(0, 0).center()), qRgb(255, 255, 255));
}

TEST_F(GridDisplay, SizesOfNothingNeitherHangNorFetch) {
    // A million rows of no height (a provider may report 0), then a zoom of nothing at all: the
    // paint, the keys and the mouse each end after a bounded walk and fetch no cell.
    use(1000000, 4);
    provider->rowHeight = 0;
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            provider->rowHeight = 50;
            grid->setZoom(0, 0);
        }
        provider->resetCounts();
        grid->repaintAll();
        gridtest::settle(*grid);
        grid->setFocus();
        for (Qt::Key k : {Qt::Key_Down, Qt::Key_PageDown, Qt::Key_End, Qt::Key_Up})
            QTest::keyClick(grid.get(), k);
        QTest::keyClick(grid.get(), Qt::Key_End, Qt::ControlModifier);
        QTest::keyClick(grid.get(), Qt::Key_Home, Qt::ControlModifier);
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(2, 100));
        grid->scrollTo(-1, 500000);
        gridtest::settle(*grid);
        EXPECT_EQ(provider->dataFetches, 0) << pass;
        EXPECT_EQ(grid->anchorRow(), 0) << pass;
    }
}

TEST_F(GridDisplay, TextWiderThanItsCellKeepsTheBaselineAndItsDescenders) {
    use(3, 2);
    provider->rowHeights[0] = 58;  // the employee register's rows: 22 pixels
    provider->columnWidths[0] = 400;
    provider->columnWidths[1] = 120;
    provider->stored[{0, 0}].SetText("jpqy");
    provider->stored[{0, 1}].SetText("gjpqy gjpqy gjpqy gjpqy");
    gridtest::settle(*grid);
    QPointF fits, wide;
    for (const auto& t : gridtest::drawnTexts(*grid)) {
        if (t.text == "jpqy") fits = t.at;
        if (t.text.startsWith("gjp") && wide.isNull()) wide = t.at;
    }
    ASSERT_FALSE(fits.isNull());
    ASSERT_FALSE(wide.isNull());
    EXPECT_EQ(wide.y(), fits.y());
    // The tails of g, j, p, q and y stay inside the row.
    QFont f(platform::fromGbk(grid::kDefaultFontFace));
    f.setPixelSize(grid->layout().toDeviceY(grid::kDefaultFontHeight));
    const QRect cell = grid->cellRect(0, 1);
    EXPECT_LE(wide.y() + QFontMetrics(f).boundingRect("gjpqy").bottom(), cell.bottom());
}

}  // namespace

// Cells that change while the grid shows nothing (the start window keeps its grid off the window)
// are drawn anew when it shows them again: nothing stale stays on its canvas.
TEST_F(GridDisplay, CellsChangedWhileNothingShowsAreDrawnWhenShown) {
    use(3, 3);
    const QImage before = screen();
    grid->hide();
    ASSERT_TRUE(source->SetCellText(1, 1, "changed while hidden"));
    grid->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(grid.get()));
    gridtest::settle(*grid);
    const QImage shown = screen();
    EXPECT_NE(shown, before);
    grid->repaintAll();
    gridtest::settle(*grid);
    EXPECT_EQ(shown, screen());
}
