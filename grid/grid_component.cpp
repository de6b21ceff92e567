// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "grid/grid_component.h"

#include <QKeyEvent>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <variant>

#include "binding/data_source.h"
#include "conversions/conversions.h"
#include "engine/byte_order.h"
#include "grid/cell_editor.h"
#include "grid/grid.h"
#include "grid/qt_picture.h"

namespace grid {

namespace {

constexpr uint32_t kBlockVersion = 1;
// The run-time range of ZoomPercent.
constexpr int kMinZoom = 20;
constexpr int kMaxZoom = 1000;
// A stored zoom is used as stored, but within what the arithmetic of the layout can carry.
constexpr int kMaxStoredZoom = 100000;

// Option bit of each logical property, by property index 4..9.
constexpr uint32_t kOptionOf[] = {kMultiSelect, kShowHeaders,    kShowGridLines,
                                  kNoRowResize, kNoColumnResize, kPasteGrows};

int64_t valueToInt(const app::Value& v) {
    return std::visit(
        [](const auto& x) -> int64_t {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, app::Null>) {
                return 0;
            } else if constexpr (std::is_same_v<T, std::string>) {
                return binding::LeadingInteger64(x);
            } else if constexpr (std::is_same_v<T, double>) {
                if (!std::isfinite(x)) return 0;
                return int64_t(std::clamp(x, -9.0e18, 9.0e18));
            } else {
                return int64_t(x);
            }
        },
        v);
}

std::string valueToText(const app::Value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (std::holds_alternative<app::Null>(v)) return std::string();
    return std::to_string(valueToInt(v));
}

}  // namespace

bool ReadGridProperties(std::string_view block, GridProperties* out) {
    *out = GridProperties();
    if (block.empty()) return true;
    size_t at = 0;
    uint32_t version = 0;
    if (!engine::le::readU32(block, &at, &version) || version > kBlockVersion) return false;
    uint32_t v[9];
    for (uint32_t& x : v)
        if (!engine::le::readU32(block, &at, &x)) return false;
    out->borderColor = v[0];
    out->backColor = v[1];
    out->zoomPercent = int32_t(v[2]);
    // Stored logical values count only when exactly 1. Order in the block: MultiSelect,
    // ShowHeaders, ShowGridLines, NoRowResize, NoColumnResize, PasteGrows.
    uint32_t options = 0;
    for (int i = 0; i < 6; ++i)
        if (v[3 + i] == 1) options |= kOptionOf[i];
    out->options = options;
    uint32_t length = 0;
    if (!engine::le::readU32(block, &at, &length) || block.size() - at < length) return false;
    out->dataSourceName.assign(block.substr(at, length));
    return true;
}

std::string WriteGridProperties(const GridProperties& p) {
    std::string out;
    engine::le::appendU32(&out, kBlockVersion);
    engine::le::appendU32(&out, p.borderColor);
    engine::le::appendU32(&out, p.backColor);
    engine::le::appendU32(&out, uint32_t(p.zoomPercent));
    for (uint32_t bit : kOptionOf)
        engine::le::appendU32(&out, (p.options & bit) ? 1 : 0);
    engine::le::appendU32(&out, uint32_t(p.dataSourceName.size()));
    out += p.dataSourceName;
    return out;
}

GridComponent::GridComponent(const app::CreateContext& context, const GridProperties& properties)
    : app::Component(context), dataSourceName_(properties.dataSourceName) {
    grid_ = new Grid(context.parentWidget);
    grid_->setObjectName(QStringLiteral("grid"));
    const app::Geometry& g = context.tmpl.geometry;
    grid_->setGeometry(g.left, g.top, g.width, g.height);
    grid_->setBorderColor(properties.borderColor);
    grid_->setBackColor(properties.backColor);
    // A stored zoom of 0 or below gives no usable scale: such a block shows at 100 %.
    int zoom = properties.zoomPercent;
    if (zoom <= 0) zoom = 100;
    zoom = std::min(zoom, kMaxStoredZoom);
    grid_->setZoom(zoom * 10, zoom * 10);
    grid_->setOptions(properties.options);
    setWidget(grid_);

    QObject::connect(grid_, &Grid::currentCellChanged, grid_,
                     [this] { raiseEvent(kEventCurrentCellChanged); });
    QObject::connect(grid_, &Grid::selectionChanged, grid_,
                     [this] { raiseEvent(kEventSelectionChanged); });
    QObject::connect(grid_, &Grid::cellsEdited, grid_, [this](int r, int c, int nr, int nc) {
        raiseEvent(kEventCellsEdited, {int32_t(r), int32_t(c), int32_t(nr), int32_t(nc)});
    });
    QObject::connect(grid_, &Grid::rowResized, grid_,
                     [this](int r) { raiseEvent(kEventRowResized, {int32_t(r)}); });
    QObject::connect(grid_, &Grid::columnResized, grid_,
                     [this](int c) { raiseEvent(kEventColumnResized, {int32_t(c)}); });
    QObject::connect(grid_, &Grid::tableGrown, grid_, [this] { raiseEvent(kEventTableGrown); });
}

// The grid widget goes with the component base (or its parent); it detaches itself.
GridComponent::~GridComponent() = default;

bool GridComponent::claimsKey(int key, int) const {
    // A drag's Escape cancels the drag; the window must not close under it.
    if (grid_ && grid_->isResizing()) return key == Qt::Key_Escape;
    // While a cell is edited, Tab, Enter and Escape belong to the editor, not to the window.
    if (!grid_ || !grid_->editor()) return false;
    return key == Qt::Key_Tab || key == Qt::Key_Backtab || key == Qt::Key_Escape ||
           key == Qt::Key_Return || key == Qt::Key_Enter;
}

bool GridComponent::readProperty(int index, app::Value* value) const {
    switch (index) {
        case kPropDataSourceName:
            *value = app::TextValue(dataSourceName_);
            return true;
        case kPropBorderColor:
            *value = int32_t(grid_->borderColor());
            return true;
        case kPropBackColor:
            *value = int32_t(grid_->backColor());
            return true;
        case kPropZoomPercent:
            *value = int32_t(grid_->zoomX() / 10);
            return true;
        default:
            break;
    }
    if (index >= kPropMultiSelect && index <= kPropPasteGrows) {
        *value = grid_->hasOption(kOptionOf[index - kPropMultiSelect]);
        return true;
    }
    return false;
}

bool GridComponent::writeProperty(int index, const app::Value& value) {
    switch (index) {
        case kPropDataSourceName:
            dataSourceName_ = valueToText(value);
            rebind();
            return true;
        case kPropBorderColor:
            grid_->setBorderColor(uint32_t(valueToInt(value)));
            return true;
        case kPropBackColor:
            grid_->setBackColor(uint32_t(valueToInt(value)));
            return true;
        case kPropZoomPercent: {
            int zoom = int(std::clamp<int64_t>(valueToInt(value), kMinZoom, kMaxZoom));
            grid_->setZoom(zoom * 10, zoom * 10);
            return true;
        }
        default:
            break;
    }
    if (index >= kPropMultiSelect && index <= kPropPasteGrows) {
        uint32_t bit = kOptionOf[index - kPropMultiSelect];
        uint32_t options = grid_->options();
        options = valueToInt(value) != 0 ? (options | bit) : (options & ~bit);
        grid_->setOptions(options);
        return true;
    }
    return false;
}

void GridComponent::rebind() {
    app::Component* found = findSibling(dataSourceName_, true);
    grid_->bind(found ? found->dataSource() : nullptr);
}

void GridComponent::onBinding(const std::string* name) {
    if (name && *name != dataSourceName_) return;
    rebind();
}

void GridComponent::onWindowClosing() {
    grid_->CloseEditor(true);
}

void GridComponent::nameReferences(const std::function<void(const std::string&)>& visit) const {
    visit(dataSourceName_);
}

void registerGridComponent() {
    installQtPictureDecoder();
    // The providers keep their fixed text metric: it has the proportions of the face the sizes
    // were designed for (half-width ASCII), which the CJK faces installed here do not all share,
    // and it does not change with the fonts of the machine.
    app::ComponentRegistry::instance().registerKind(
        app::kinds::kGrid, [](const app::CreateContext& c) -> std::unique_ptr<app::Component> {
            GridProperties p;
            if (!ReadGridProperties(c.tmpl.properties, &p)) return nullptr;
            return std::make_unique<GridComponent>(c, p);
        });
}

}  // namespace grid
