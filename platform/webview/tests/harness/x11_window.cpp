// Looks at and closes top-level X11 windows by title, as a window manager would, for tests.
//   x11_window state TITLE              prints "viewable", "unmapped" or "absent"
//   x11_window wait TITLE STATE [secs]  waits until the window is in STATE (default 10 s)
//   x11_window close TITLE              sends WM_DELETE_WINDOW (the close button)
//   x11_window size TITLE               prints "WIDTHxHEIGHT"
//   x11_window min-size TITLE           prints the minimum size the window asks for, "WxH"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr int default_wait_seconds = 10;
constexpr auto poll_interval = std::chrono::milliseconds(50);

// Other clients create and destroy windows while this one looks at them (a browser does so all the
// time): a window that has gone between listing and asking answers BadWindow, and counts as absent
// rather than ending the program, which Xlib's default handler would do.
int ignore_vanished_window(Display*, XErrorEvent* error) {
  if (error->error_code == BadWindow) return 0;
  std::cerr << "x11_window: X error " << static_cast<int>(error->error_code) << "\n";
  std::exit(1);
}

std::optional<std::string> window_title(Display* display, Window window) {
  const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count,
                         &remaining, &data) == Success &&
      data != nullptr) {
    std::string title(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    std::string title(name);
    XFree(name);
    return title;
  }
  return std::nullopt;
}

std::optional<Window> find_window(Display* display, const std::string& title) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
    return std::nullopt;
  }
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    if (window_title(display, children[i]) == title) found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

std::string state(Display* display, const std::string& title) {
  const auto window = find_window(display, title);
  if (!window) return "absent";
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, *window, &attributes) == 0) return "absent";
  return attributes.map_state == IsViewable ? "viewable" : "unmapped";
}

int close_window(Display* display, const std::string& title) {
  const auto window = find_window(display, title);
  if (!window) {
    std::cerr << "x11_window: no window titled " << title << "\n";
    return 1;
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = *window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, *window, False, NoEventMask, &event);
  XSync(display, False);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: x11_window state|wait|close|size|min-size TITLE [STATE [secs]]\n";
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::cerr << "x11_window: cannot open the display\n";
    return 1;
  }
  XSetErrorHandler(ignore_vanished_window);
  const std::string mode = argv[1];
  const std::string title = argv[2];
  int status = 0;
  if (mode == "state") {
    std::cout << state(display, title) << std::endl;
  } else if (mode == "wait" && argc > 3) {
    const auto limit = std::chrono::seconds(argc > 4 ? std::atoi(argv[4]) : default_wait_seconds);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // X has no event for "another client mapped its window" without a window manager's rights,
    // so the state is sampled until it matches or the limit passes.
    while (state(display, title) != argv[3]) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::cerr << "x11_window: " << title << " is " << state(display, title) << ", not "
                  << argv[3] << "\n";
        status = 1;
        break;
      }
      std::this_thread::sleep_for(poll_interval);
    }
  } else if (mode == "close") {
    status = close_window(display, title);
  } else if (mode == "size") {
    const auto window = find_window(display, title);
    XWindowAttributes attributes{};
    if (!window || XGetWindowAttributes(display, *window, &attributes) == 0) {
      status = 1;
    } else {
      std::cout << attributes.width << "x" << attributes.height << std::endl;
    }
  } else if (mode == "min-size") {
    const auto window = find_window(display, title);
    XSizeHints hints{};
    long supplied = 0;
    if (!window || XGetWMNormalHints(display, *window, &hints, &supplied) == 0 ||
        (hints.flags & PMinSize) == 0) {
      status = 1;
    } else {
      std::cout << hints.min_width << "x" << hints.min_height << std::endl;
    }
  } else {
    status = 2;
  }
  XCloseDisplay(display);
  return status;
}
