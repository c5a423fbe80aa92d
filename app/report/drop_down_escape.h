// Esc on an open drop-down list closes the list, and only the list: the
// window's own Esc command (close, cancel) does not fire while a list is open,
// so a user who opened a list by mistake does not lose the window with it.
#pragma once

class QComboBox;

// Keeps Esc in `list`'s drop-down while it is open.
void keepEscapeInOpenList(QComboBox* list);
