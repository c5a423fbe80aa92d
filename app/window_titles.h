// Window titles that every reader shows alike. On X11 a window's title is
// kept twice: _NET_WM_NAME in UTF-8, which Qt writes right, and WM_NAME, the
// older property that taskbars and tools such as xprop still read, in an
// encoding that Xlib takes from the locale. Qt hands Xlib the title's UTF-8
// bytes for it, so under zh_TW.BIG5 WM_NAME holds UTF-8 bytes taken for Big5:
// garbage. Once used, every window's WM_NAME is written anew from its title
// whenever Qt has written it, as COMPOUND_TEXT (STRING when Latin-1 holds the
// title), which readers in every locale decode.
#pragma once

// Installs the rewriting for the running application; does nothing on a
// platform other than X11. Needs the application object.
void useReadableWindowTitles();
