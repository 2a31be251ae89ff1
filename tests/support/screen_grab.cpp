/*
 * Each call opens its own connection to the X server, copies the rectangle in one request and
 * unpacks it pixel by pixel, releasing image and connection before it returns.
 */
#include "support/screen_grab.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

std::vector<unsigned char> grab_screen_rgb(int x, int y, int width, int height) {
    std::vector<unsigned char> rgb;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return rgb;
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    // Without an image the vector stays empty, and the connection is still closed below.
    if (image) {
        rgb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
        for (int row = 0; row < height; ++row)
            for (int col = 0; col < width; ++col) {
                const unsigned long pixel = XGetPixel(image, col, row);
                // The fixed shifts fit masks of 0xff0000, 0xff00 and 0xff: pixel 0x336699 gives
                // 0x33, 0x66, 0x99.
                rgb.push_back(static_cast<unsigned char>((pixel & image->red_mask) >> 16));
                rgb.push_back(static_cast<unsigned char>((pixel & image->green_mask) >> 8));
                rgb.push_back(static_cast<unsigned char>(pixel & image->blue_mask));
            }
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return rgb;
}
