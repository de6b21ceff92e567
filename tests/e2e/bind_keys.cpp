// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// Gives each character named on the command line a key of its own in the X server's keyboard map,
// and prints the key codes, one per character, in order. Only keys that hold no symbol at all are
// used: a key the server's keyboard description defines keeps its symbols whatever a core map
// change says. The first free key stays free, as xdotool takes it for characters bound nowhere.
//
// xdotool types a character the map lacks by binding it to a spare key for that one keystroke and
// unbinding it right after; a program that reads the changed map late (a loaded machine, a
// sanitizer build) then sees the key unbound and loses the character. Bound before the program
// starts and left alone, the map never changes under it, and `xdotool key CODE` types the
// character without touching the map.
//
//   e2e_bind_keys CHARACTER...     (each argument one UTF-8 character)
#include <X11/Xlib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The code point of a string holding exactly one UTF-8 character, or -1.
long codePoint(const std::string& s) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.size() == 1 && b(0) < 0x80) return b(0);
    size_t n = s.empty() ? 0 : b(0) >= 0xF0 ? 4 : b(0) >= 0xE0 ? 3 : b(0) >= 0xC0 ? 2 : 0;
    if (n < 2 || s.size() != n) return -1;
    long c = b(0) & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return -1;
        c = c << 6 | (b(i) & 0x3F);
    }
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<KeySym> syms;
    for (int i = 1; i < argc; ++i) {
        long c = codePoint(argv[i]);
        if (c < 0) {
            std::fprintf(stderr, "e2e_bind_keys: \"%s\" is not one UTF-8 character\n", argv[i]);
            return 2;
        }
        // Latin-1 keysyms are the code points themselves; others are 0x01000000 + code point.
        syms.push_back(static_cast<KeySym>(c < 0x100 ? c : 0x01000000 + c));
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "e2e_bind_keys: no X display\n");
        return 1;
    }
    int minKey = 0, maxKey = 0, perKey = 0;
    XDisplayKeycodes(display, &minKey, &maxKey);
    std::vector<int> freeKeys;
    if (KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(minKey),
                                          maxKey - minKey + 1, &perKey)) {
        for (int key = minKey; key <= maxKey; ++key) {
            bool empty = true;
            for (int j = 0; j < perKey; ++j)
                if (map[(key - minKey) * perKey + j] != NoSymbol) empty = false;
            if (empty) freeKeys.push_back(key);
        }
        XFree(map);
    }
    if (freeKeys.size() < syms.size() + 1) {
        std::fprintf(stderr, "e2e_bind_keys: %zu characters, but only %zu free keys\n", syms.size(),
                     freeKeys.size());
        XCloseDisplay(display);
        return 1;
    }
    int rc = 0;
    for (size_t i = 0; i < syms.size(); ++i) {
        const int key = freeKeys[i + 1];
        XChangeKeyboardMapping(display, key, 1, &syms[i], 1);
        XSync(display, False);
        KeySym* held = XGetKeyboardMapping(display, static_cast<KeyCode>(key), 1, &perKey);
        if (!held || perKey < 1 || held[0] != syms[i]) {
            std::fprintf(stderr, "e2e_bind_keys: key %d did not take \"%s\"\n", key, argv[i + 1]);
            rc = 1;
        } else {
            std::printf("%d\n", key);
        }
        if (held) XFree(held);
    }
    XCloseDisplay(display);
    return rc;
}
