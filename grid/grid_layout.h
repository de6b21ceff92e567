// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The grid's length unit and its mapping to device pixels.
//
// Every length the grid handles (row heights, column widths, header sizes, fonts, margins) is in
// tenths of a millimetre on the device, scaled by the zoom (tenths of a percent: 1000 = 100 %).
// Positions are never carried in logical units across additions: each size is snapped to whole
// device pixels first and the pixels are added, so a column edge lands on the same pixel however
// many columns lie before it, and 1,000 columns of 10.3 px do not drift.
#pragma once

#include <cstdint>

namespace grid {

class GridLayout {
  public:
    // Logical units per inch: 254 tenths of a millimetre.
    static constexpr int kUnitsPerInch = 254;
    static constexpr int kZoomOne = 1000;

    GridLayout() = default;
    GridLayout(int dpiX, int dpiY, int zoomX = kZoomOne, int zoomY = kZoomOne)
        : dpiX_(dpiX > 0 ? dpiX : 96), dpiY_(dpiY > 0 ? dpiY : 96), zoomX_(zoomX), zoomY_(zoomY) {}

    int dpiX() const { return dpiX_; }
    int dpiY() const { return dpiY_; }
    int zoomX() const { return zoomX_; }
    int zoomY() const { return zoomY_; }
    void setZoom(int zoomX, int zoomY) {
        zoomX_ = zoomX;
        zoomY_ = zoomY;
    }
    void setDpi(int dpiX, int dpiY) {
        dpiX_ = dpiX > 0 ? dpiX : 96;
        dpiY_ = dpiY > 0 ? dpiY : 96;
    }

    // Units to whole device pixels, rounded half away from zero like the platform's metric
    // mapping. A zoom of 0 or below maps every length to 0 pixels rather than dividing by it.
    int toDeviceX(int units) const { return scale(units, int64_t(dpiX_) * zoomX_); }
    int toDeviceY(int units) const { return scale(units, int64_t(dpiY_) * zoomY_); }
    // Pixels back to units (the inverse mapping, rounded the same way).
    int toLogicalX(int px) const { return unscale(px, int64_t(dpiX_) * zoomX_); }
    int toLogicalY(int px) const { return unscale(px, int64_t(dpiY_) * zoomY_); }

    // The size as the screen shows it: snapped to pixels and back.
    int snapX(int units) const { return toLogicalX(toDeviceX(units)); }
    int snapY(int units) const { return toLogicalY(toDeviceY(units)); }

  private:
    static int scale(int units, int64_t factor) {
        if (factor <= 0) return 0;
        return roundDiv(int64_t(units) * factor, int64_t(kUnitsPerInch) * kZoomOne);
    }
    static int unscale(int px, int64_t factor) {
        if (factor <= 0) return 0;
        return roundDiv(int64_t(px) * kUnitsPerInch * kZoomOne, factor);
    }
    static int roundDiv(int64_t num, int64_t den) {
        int64_t q = num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
        if (q > INT32_MAX) return INT32_MAX;
        if (q < INT32_MIN) return INT32_MIN;
        return int(q);
    }

    int dpiX_ = 96;
    int dpiY_ = 96;
    int zoomX_ = kZoomOne;
    int zoomY_ = kZoomOne;
};

}  // namespace grid
