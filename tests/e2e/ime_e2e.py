# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

"""Chinese typed through fcitx5's pinyin engine, as a clerk types it: "zhangsan" and a space
give 张三 in the start window's name box and in a cell of the list window, the composition shows
where the caret is (the input method is told the caret's place inside the cell), and Escape
during a composition cancels only the composition: the window stays open and the focus where
it was. The file is read with zdb.
usage: ime_e2e.py STAFF_REGISTER ZDB [SHOTS]"""
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import centre, focused, objects, session_main, text_of, wait_for  # noqa: E402

ZHANGSAN = "\u5f20\u4e09"  # 张三


def remote(s, *args):
    return s.run(["fcitx5-remote"] + list(args), check=False).strip()


def pinyin_on(s):
    s.run(["fcitx5-remote", "-o"], check=False)
    wait_for(lambda: remote(s) == "2" and remote(s, "-n") == "pinyin", 10, "pinyin to be on")


def pinyin_off(s):
    s.run(["fcitx5-remote", "-c"], check=False)
    wait_for(lambda: remote(s) == "1", 10, "pinyin to be off")


def candidate_list(s):
    """Where fcitx5's candidate window is, on the screen."""
    def find():
        for line in s.run(["xwininfo", "-root", "-tree"], check=False).splitlines():
            m = re.search(r'"Fcitx5 Input Window".*\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s', line)
            if m and int(m.group(1)) > 1:
                return int(m.group(3)), int(m.group(4))
    return wait_for(find, 5, "fcitx5's candidate list")


def windows(s):
    out = s.run(["xdotool", "search", "--onlyvisible", "--pid", str(s.app_process.pid)],
                check=False)
    return out.split()


def test(s):
    s.start_program(QT_IM_MODULE="fcitx")
    app = s.application()
    boxes = wait_for(lambda: [b for b in objects(app, "text") if b.name], 15,
                     "the named edit boxes")
    name_box = next(b for b in boxes if b.name == "\u59d3\u540d")  # 姓名
    # Focus the name box; the input context must be there before pinyin is switched on.
    s.click(*centre(name_box))
    wait_for(lambda: focused(name_box), 10, "the name box to take the focus")
    wait_for(lambda: remote(s) in ("1", "2"), 10, "fcitx5 to see the box")
    pinyin_on(s)
    s.xdotool("key", "--delay", "40", *"zhangsan")
    # Escape in the middle of a composition belongs to the input method.
    s.xdotool("key", "Escape")
    time.sleep(0.5)
    if len(windows(s)) != 1 or not focused(name_box):
        raise AssertionError("Escape during a composition reached the window")
    if text_of(name_box) != "":
        raise AssertionError("the cancelled composition left text: %r" % text_of(name_box))
    s.xdotool("key", "--delay", "40", *"zhangsan")
    s.xdotool("key", "space")
    wait_for(lambda: text_of(name_box) == ZHANGSAN, 10, "张三 in the name box")
    pinyin_off(s)
    for label, text in (("\u6027\u522b", "M"), ("\u5e74\u9f84", "30"),
                        ("\u51fa\u751f\u65e5\u671f", "1994-5-6")):
        box = next(b for b in boxes if b.name == label)
        s.click(*centre(box))
        wait_for(lambda: focused(box), 10, "the %s box" % label)
        s.xdotool("type", "--delay", "20", text)
    add = objects(app, "push button", "\u6dfb\u52a0\u6570\u636e")[0]  # 添加数据
    s.click(*centre(add))
    wait_for(lambda: s.names() == [ZHANGSAN], 10, "the addition in the file")

    # The list window: pinyin typed over a cell shows its composition in the cell, then the
    # committed text is the cell's new text. Row 1 is renamed first, so the change shows.
    s.run([s.zdb, "set", s.file, "1", "1", "X", "--wait", "2000"])
    show = objects(app, "push button", "\u67e5\u770b\u6570\u636e")[0]  # 查看数据
    s.click(*centre(show))
    wait_for(lambda: len(windows(s)) == 2, 10, "the list window")
    # The list window's grid, named by its current cell (the start window hides one of its own).
    grid = wait_for(lambda: [g for g in objects(app) if "\u884c\uff1a" in g.name
                             and g.queryComponent().getExtents(0).width > 200], 10,
                    "the grid, named by its current cell")[0]
    x, y = centre(grid)
    gx = grid.queryComponent().getExtents(0)
    # Row 1's gender cell (a click on the current cell would open its editor), then Left to its
    # name cell.
    s.click(gx.x + 360, gx.y + 29 + 11)
    wait_for(lambda: focused(grid), 10, "the grid to take the focus")
    s.xdotool("key", "Left")
    wait_for(lambda: grid.name.startswith("\u59d3\u540d"), 10, "the name cell to be current")
    pinyin_on(s)
    # Escape and Tab during a composition in the grid: the composition goes, the list window
    # stays and keeps the focus on the same cell.
    s.xdotool("key", "--delay", "40", *"zhang")
    s.xdotool("key", "Tab")
    s.xdotool("key", "Escape")
    time.sleep(0.5)
    if len(windows(s)) != 2 or not focused(grid) or not grid.name.startswith("\u59d3\u540d"):
        raise AssertionError("Tab or Escape during a composition reached the list window")
    s.xdotool("key", "--delay", "40", *"zhangsan")
    time.sleep(0.6)
    s.screenshot("ime-preedit-in-grid.png")
    # The candidate list opens at the caret inside the name cell (a grid that does not tell the
    # input method where its caret is gets the list in the middle of the grid, near its bottom).
    x, y = candidate_list(s)
    cell_left, cell_top = gx.x + 60, gx.y + 29
    if not (cell_left <= x <= cell_left + 270 and cell_top <= y <= cell_top + 22 + 30):
        raise AssertionError("the candidate list opened at %d,%d, not at the cell's caret "
                             "(cell from %d,%d)" % (x, y, cell_left, cell_top))
    s.xdotool("key", "space")
    time.sleep(0.3)
    pinyin_off(s)
    s.xdotool("key", "Return")
    wait_for(lambda: s.names() == [ZHANGSAN], 10, "张三 in the cell and the file")

    # The find box takes pinyin too.
    s.xdotool("key", "ctrl+f")
    find = wait_for(lambda: [t for t in objects(app, "text") if focused(t)], 10, "the find box")[0]
    # Without a window manager the X focus follows the pointer: the box is clicked, as a clerk
    # would, so that the input method works in its window.
    pinyin_off(s)
    s.click(*centre(find))
    wait_for(lambda: focused(find) and remote(s) == "1", 10, "fcitx5 in the find box")
    pinyin_on(s)
    s.xdotool("key", "--delay", "40", *"zhangsan")
    s.xdotool("key", "space")
    wait_for(lambda: text_of(find) == ZHANGSAN, 10, "张三 in the find box")
    pinyin_off(s)


session_main(test, ime=True, tools=("fcitx5", "fcitx5-remote"))
