// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Shared pieces of the grid's GUI tests: the offscreen application, a provider that computes its
// cells and counts every fetch (so a million rows cost no memory), a paint device that records
// the texts drawn on it, waiting for the grid's pending paints, and a fixture of a shown grid.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QTest>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binding/data_source.h"
#include "binding/provider.h"
#include "cell/cell.h"
#include "grid/grid.h"

namespace gridtest {

// CTest is meant to choose Qt's offscreen platform for these tests; when its environment does not
// reach the process (the test registration drops the second variable of its list), fall back to
// offscreen here, before any QApplication exists, rather than fail to find a display.
inline const bool kOffscreenFallback = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return true;
}();

inline QApplication& qtApp() {
    static int argc = 1;
    static char name[] = "grid_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// A table of rows x columns whose cells read "r<row>c<column>" unless a test stored another
// cell. Sizes are fixed: rows 50 (5.0 mm), columns 200 (20.0 mm) unless set.
class CountingProvider : public binding::Provider {
  public:
    CountingProvider(int rows, int columns) : rows_(rows), columns_(columns) {}
    ~CountingProvider() override { DetachDataSources(); }

    int64_t dataFetches = 0;                            // GetCell with content
    int64_t flagFetches = 0;                            // GetCell attributes only
    std::map<std::pair<int, int>, int> contentFetches;  // GetCell with content, by cell
    std::map<std::pair<int, int>, grid::Cell> stored;
    std::map<int, int> rowHeights, columnWidths;
    int rowHeight = 50, columnWidth = 200;  // every row and column without its own size
    bool refuseColumnInserts = true;
    std::vector<std::string> names;  // column names (GBK); the base's "1", "2", ... beyond

    void resetCounts() {
        dataFetches = flagFetches = 0;
        contentFetches.clear();
    }

    bool ResetTable(int rows, int columns) override {
        rows_ = rows;
        columns_ = columns;
        stored.clear();
        return true;
    }
    int RowCount() override { return rows_; }
    int RowHeight(int row) override {
        auto it = rowHeights.find(row);
        return it == rowHeights.end() ? rowHeight : it->second;
    }
    int ColumnCount() override { return columns_; }
    int ColumnWidth(int column) override {
        auto it = columnWidths.find(column);
        return it == columnWidths.end() ? columnWidth : it->second;
    }
    std::string ColumnName(int column) override {
        if (column >= 0 && size_t(column) < names.size()) return names[size_t(column)];
        return Provider::ColumnName(column);
    }
    int FixedRowCount() override { return 0; }
    int FixedColumnCount() override { return 0; }
    bool GetCell(grid::Cell* cell, int row, int column, bool withData) override {
        if (row < 0 || row >= rows_ || column < 0 || column >= columns_) return false;
        (withData ? dataFetches : flagFetches)++;
        if (withData) ++contentFetches[{row, column}];
        grid::Cell c;
        auto it = stored.find({row, column});
        if (it != stored.end()) {
            c = it->second;
        } else {
            c.SetText("r" + std::to_string(row) + "c" + std::to_string(column));
        }
        cell->CopyFrom(c, withData);
        return true;
    }
    void SetRowHeights(int first, int count, int height) override {
        for (int i = 0; i < count; ++i)
            rowHeights[first + i] = height;
    }
    void SetColumnWidths(int first, int count, int width) override {
        for (int i = 0; i < count; ++i)
            columnWidths[first + i] = width;
    }
    bool SetCell(int row, int column, const grid::Cell& cell) override {
        stored[{row, column}] = cell;
        return true;
    }
    void SetCellFlags(int row, int column, uint32_t flags) override {
        grid::Cell c;
        GetCell(&c, row, column, true);
        c.flags = flags;
        stored[{row, column}] = c;
    }
    void SetCellTextColor(int, int, uint32_t) override {}
    void SetCellBackColor(int, int, uint32_t) override {}
    void SetCellFontHeight(int, int, int32_t) override {}
    void SetCellMargin(int, int, int32_t) override {}
    void SetCellAlign(int, int, uint32_t) override {}
    void SetCellDataType(int, int, uint32_t) override {}
    bool SetCellText(int row, int column, std::string_view text) override {
        grid::Cell c;
        GetCell(&c, row, column, true);
        c.SetText(text);
        stored[{row, column}] = c;
        return true;
    }
    bool SetCellBytes(int, int, const void*, size_t) override { return false; }
    void SetFixedRowCount(int) override {}
    void SetFixedColumnCount(int) override {}
    bool InsertRows(int at, int count) override {
        if (at != rows_) return false;
        rows_ += count;
        return true;
    }
    bool InsertColumns(int at, int count) override {
        if (refuseColumnInserts || at != columns_) return false;
        columns_ += count;
        return true;
    }
    bool DeleteRows(int first, int count) override {
        std::map<std::pair<int, int>, grid::Cell> moved;
        for (auto& [k, v] : stored) {
            if (k.first < first) moved[k] = v;
            if (k.first >= first + count) moved[{k.first - count, k.second}] = v;
        }
        stored = std::move(moved);
        rows_ -= count;
        return true;
    }
    bool DeleteColumns(int, int) override { return false; }

  private:
    int rows_;
    int columns_;
};

// Records the texts drawn on it with the rectangles they were drawn at (device pixels).
class RecordingDevice : public QPaintDevice {
  public:
    struct Text {
        QString text;
        QPointF at;
    };
    explicit RecordingDevice(QSize size) : size_(size), engine_(this) {}
    QPaintEngine* paintEngine() const override { return const_cast<Engine*>(&engine_); }
    std::vector<Text> texts;

  protected:
    int metric(PaintDeviceMetric m) const override {
        switch (m) {
            case PdmWidth:
                return size_.width();
            case PdmHeight:
                return size_.height();
            case PdmDpiX:
            case PdmDpiY:
            case PdmPhysicalDpiX:
            case PdmPhysicalDpiY:
                return 96;
            case PdmDepth:
                return 32;
            case PdmDevicePixelRatio:
                return 1;
            case PdmDevicePixelRatioScaled:
                return int(QPaintDevice::devicePixelRatioFScale());
            case PdmWidthMM:
                return size_.width() * 254 / 960;
            case PdmHeightMM:
                return size_.height() * 254 / 960;
            case PdmNumColors:
                return INT_MAX;
            default:
                return 0;
        }
    }

  private:
    class Engine : public QPaintEngine {
      public:
        explicit Engine(RecordingDevice* d) : QPaintEngine(AllFeatures), d_(d) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState&) override {}
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawTextItem(const QPointF& p, const QTextItem& item) override {
            d_->texts.push_back({item.text(), p});
        }
        void drawRects(const QRectF*, int) override {}
        void drawRects(const QRect*, int) override {}
        void drawLines(const QLineF*, int) override {}
        void drawLines(const QLine*, int) override {}
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
        void drawImage(const QRectF&, const QImage&, const QRectF&,
                       Qt::ImageConversionFlags) override {}
        Type type() const override { return User; }

      private:
        RecordingDevice* d_;
    };
    QSize size_;
    Engine engine_;
};

// Lets every pending paint of the grid happen (waiting on the condition, not on time).
inline void settle(grid::Grid& g) {
    for (int i = 0; i < 100; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        if (g.pendingRender().isEmpty()) return;
        QTest::qWait(1);
    }
}

// Texts the grid draws for the whole viewport.
inline std::vector<RecordingDevice::Text> drawnTexts(grid::Grid& g) {
    RecordingDevice dev(g.viewport()->size());
    QPainter p(&dev);
    g.paintCells(p, QRegion(g.viewport()->rect()));
    p.end();
    return dev.texts;
}

inline bool hasText(const std::vector<RecordingDevice::Text>& texts, const QString& s) {
    for (const auto& t : texts)
        if (t.text == s) return true;
    return false;
}

// A grid of 624 x 296 on the screen; use() gives it a CountingProvider table of its own.
class GridTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qtApp();
        grid = std::make_unique<grid::Grid>();
        grid->resize(624, 296);
        grid->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(grid.get()));
    }
    void TearDown() override {
        grid.reset();
        source.reset();
        provider.reset();
    }
    // Binds the grid to a new table of rows x columns (giving it the keyboard focus when
    // focusOnUse) and lets it paint.
    void use(int rows, int columns) {
        grid->bind(nullptr);
        source.reset();
        provider = std::make_unique<CountingProvider>(rows, columns);
        source = std::make_unique<binding::DataSource>();
        source->SetProvider(provider.get());
        grid->bind(source.get());
        if (focusOnUse) grid->setFocus();
        settle(*grid);
    }

    bool focusOnUse = false;
    std::unique_ptr<CountingProvider> provider;
    std::unique_ptr<binding::DataSource> source;
    std::unique_ptr<grid::Grid> grid;
};

}  // namespace gridtest
