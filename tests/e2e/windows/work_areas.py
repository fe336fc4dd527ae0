#!/usr/bin/python3
# Plays a desktop that announces each monitor's work area itself: sets
# _GTK_WORKAREAS_D0 on the root window to the given rectangles (x, y, width,
# height each) and adds _GTK_WORKAREAS to what the window manager says it
# supports; "withdraw" takes both back.
#   work_areas.py announce X Y W H [X Y W H ...] | work_areas.py withdraw
import ctypes
import sys

x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
x11.XDeleteProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
x11.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                   ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
x11.XFree.argtypes = [ctypes.c_void_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
XA_ATOM, XA_CARDINAL, REPLACE = 4, 6, 0

dpy = x11.XOpenDisplay(None)
if not dpy:
    sys.exit("no display")
root = x11.XDefaultRootWindow(dpy)
supported = x11.XInternAtom(dpy, b"_NET_SUPPORTED", 0)
announced = x11.XInternAtom(dpy, b"_GTK_WORKAREAS", 0)
areas = x11.XInternAtom(dpy, b"_GTK_WORKAREAS_D0", 0)


def atoms():
    kind, fmt, count, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.c_void_p()
    x11.XGetWindowProperty(dpy, root, supported, 0, 1 << 20, 0, XA_ATOM, ctypes.byref(kind), ctypes.byref(fmt),
                           ctypes.byref(count), ctypes.byref(after), ctypes.byref(data))
    if not data.value:
        return []
    # Xlib hands 32-bit items over as longs.
    out = list(ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[:count.value])
    x11.XFree(data)
    return out


def put(prop, kind, values):
    array = (ctypes.c_ulong * len(values))(*values)
    x11.XChangeProperty(dpy, root, prop, kind, 32, REPLACE, array, len(values))


listed = [a for a in atoms() if a != announced]
if sys.argv[1] == "announce":
    put(areas, XA_CARDINAL, [int(v) for v in sys.argv[2:]])
    put(supported, XA_ATOM, listed + [announced])
else:
    put(supported, XA_ATOM, listed)
    x11.XDeleteProperty(dpy, root, areas)
x11.XCloseDisplay(dpy)
