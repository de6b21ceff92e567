// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

#include "qtedge/qt_window_frame.h"

#include <xcb/xcb.h>
#include <QGuiApplication>
#include <QWindow>

#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// Asks the X server how wide the window manager's frame around a window is, by reading the
// window's _NET_FRAME_EXTENTS property. The property's atom is looked up first and kept for later
// calls once found. On a platform other than X11, or when the property is missing, the result is
// empty rather than zero margins.
xcb_atom_t frameExtentsAtom(xcb_connection_t* c) {
    static xcb_atom_t atom = XCB_ATOM_NONE;
    if (atom != XCB_ATOM_NONE) return atom;
    const char* name = "_NET_FRAME_EXTENTS";
    // The 1 asks for an existing atom only. Until some client has created it the reply holds none,
    // and the next call asks again.
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    if (reply) {
        atom = reply->atom;
        std::free(reply);
    }
    return atom;
}

}  // namespace

std::optional<QMargins> frameExtents(const QWindow& window) {
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c || !window.winId()) return std::nullopt;
    const xcb_atom_t atom = frameExtentsAtom(c);
    if (atom == XCB_ATOM_NONE) return std::nullopt;
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c,
                               xcb_get_property(c, 0, static_cast<xcb_window_t>(window.winId()),
                                                atom, XCB_ATOM_CARDINAL, 0, 4),
                               nullptr);
    if (!reply) return std::nullopt;
    std::optional<QMargins> margins;
    // Left, right, top, bottom.
    if (reply->format == 32 && xcb_get_property_value_length(reply) >= 16) {
        // QMargins takes left, top, right, bottom, so the middle two change places: 1, 2, 30, 4
        // becomes left 1, top 30, right 2, bottom 4.
        const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(reply));
        margins = QMargins(int(v[0]), int(v[2]), int(v[1]), int(v[3]));
    }
    std::free(reply);
    return margins;
}

}  // namespace platform
