# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

"""The windows as a screen reader reads them, over AT-SPI: the four edit boxes by their labels'
names (and labelled by them), every button by its caption, the navigator strip's picture buttons
by what they do, the grid by its current cell (column title, row and text, following the
keyboard), and an answer box by its text.
usage: accessibility_e2e.py STAFF_REGISTER ZDB [SHOTS]"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import centre, focused, objects, session_main, wait_for  # noqa: E402

NAME, GENDER, AGE, BIRTH = "\u59d3\u540d", "\u6027\u522b", "\u5e74\u9f84", "\u51fa\u751f\u65e5\u671f"
ADD, SHOW, DELETE = "\u6dfb\u52a0\u6570\u636e", "\u67e5\u770b\u6570\u636e", "\u5220\u9664\u6570\u636e"
NAVIGATOR = ["\u7b2c\u4e00\u6761\u8bb0\u5f55", "\u4e0a\u4e00\u6761\u8bb0\u5f55",
             "\u4e0b\u4e00\u6761\u8bb0\u5f55", "\u6700\u540e\u4e00\u6761\u8bb0\u5f55",
             "\u6dfb\u52a0\u8bb0\u5f55", "\u5220\u9664\u8bb0\u5f55"]


def windows(s):
    out = s.run(["xdotool", "search", "--onlyvisible", "--pid", str(s.app_process.pid)],
                check=False)
    return out.split()


def test(s):
    import pyatspi
    s.start_program()
    app = s.application()
    boxes = {}
    for label in (NAME, GENDER, AGE, BIRTH):
        box = wait_for(lambda: objects(app, "text", label), 15, "the %s box" % label)[0]
        # Tied to its label the way screen readers look for it.
        relations = [r for r in box.getRelationSet()
                     if r.getRelationType() == pyatspi.RELATION_LABELLED_BY]
        if not relations or relations[0].getTarget(0).name.rstrip("\uff1a:") != label:
            raise AssertionError("the %s box is not labelled by its label" % label)
        boxes[label] = box
    for caption in (ADD, SHOW):
        if not objects(app, "push button", caption):
            raise AssertionError("no button named " + caption)
    unnamed = [b for b in objects(app, "push button") if not b.name]
    if unnamed:
        raise AssertionError("%d unnamed buttons" % len(unnamed))
    for name in NAVIGATOR:
        if not objects(app, "push button", name):
            raise AssertionError("no navigator button named " + name)

    for label, text in ((NAME, "Zhang San"), (GENDER, "M"), (AGE, "30"), (BIRTH, "1994-5-6")):
        s.click(*centre(boxes[label]))
        wait_for(lambda: focused(boxes[label]), 10, "the %s box to take the focus" % label)
        s.xdotool("type", "--delay", "15", text)
    s.click(*centre(objects(app, "push button", ADD)[0]))
    wait_for(lambda: s.names() == ["Zhang San"], 10, "the addition in the file")
    s.run([s.zdb, "append", s.file, "Li Si", "F", "25", "1999-01-02", "--wait", "2000"])

    # The grid says its current cell, and follows the keyboard.
    s.click(*centre(objects(app, "push button", SHOW)[0]))
    wait_for(lambda: len(windows(s)) == 2, 10, "the list window")
    grid = wait_for(lambda: [g for g in objects(app) if "\u884c\uff1a" in g.name
                             and g.queryComponent().getExtents(0).width > 200], 10,
                    "the list window's grid")[0]
    wait_for(lambda: grid.name == NAME + "\uff0c\u7b2c 1 \u884c\uff1aZhang San", 10,
             "the grid named by its first cell (got %r)" % grid.name)
    e = grid.queryComponent().getExtents(0)
    s.click(e.x + 360, e.y + 29 + 11)  # row 1's gender cell
    wait_for(lambda: focused(grid), 10, "the grid to take the focus")
    wait_for(lambda: grid.name == GENDER + "\uff0c\u7b2c 1 \u884c\uff1aM", 10,
             "the gender cell's name (got %r)" % grid.name)
    s.xdotool("key", "Down")
    wait_for(lambda: grid.name == GENDER + "\uff0c\u7b2c 2 \u884c\uff1aF", 10,
             "row 2's gender cell after Down (got %r)" % grid.name)

    # An answer box reads out its text: delete row 2 by its number.
    row_box = objects(app, "text", "\u8981\u5220\u9664\u7684\u884c\u53f7")[0]  # 要删除的行号
    s.click(*centre(row_box))
    wait_for(lambda: focused(row_box), 10, "the row number box")
    s.xdotool("type", "2")
    s.click(*centre(objects(app, "push button", DELETE)[0]))
    wait_for(lambda: s.names() == ["Zhang San"], 10, "row 2 deleted")

    done = "\u5220\u9664\u6210\u529f"  # 删除成功

    def answer():
        for role in ("alert", "dialog"):
            for box in objects(app, role):
                if done in box.description:
                    return box
    wait_for(answer, 10, "an answer box that tells a screen reader its text")
    s.screenshot("accessibility-answer-box.png")


session_main(test)
