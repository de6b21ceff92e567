// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// The frame a window manager puts around a top-level window, in the manager's own words.
#pragma once

#include <QMargins>
#include <optional>

class QWindow;

namespace platform {

// The frame's edges as the window manager announces them on the window (_NET_FRAME_EXTENTS on
// X), whether or not Qt has taken notice yet: a busy Qt can go on reporting a framed window as
// unframed for seconds. Nothing when the platform is not X or no manager has framed the window.
std::optional<QMargins> frameExtents(const QWindow& window);

}  // namespace platform
