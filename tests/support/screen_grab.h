// Reads a rectangle of the X display's root window, as the user sees it, straight from
// the X server (wxScreenDC on GTK 3 keeps returning the screen as it first read it).
#pragma once

#include <vector>

// RGB bytes, three per pixel, rows top to bottom; empty when the display cannot be read.
std::vector<unsigned char> grab_screen_rgb(int x, int y, int width, int height);
