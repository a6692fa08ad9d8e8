// The trace viewer's windows in the test process, on an X server of the
// test's own: Xvfb on a free display (and openbox on it, where installed,
// since only a window manager maximizes a window), the toolkit started
// once per test program, the settings in a fresh registry per test, and
// helpers that answer modal dialogs and message boxes in place of a user.
#pragma once
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/config.h>
#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/modalhook.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvisk/registry_config.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "tests/support/host_process.h"
#include "tracer/messagebox.h"

// Font lookup keeps its caches for the life of the process and never frees
// them; that is the font library's business, not a leak of the viewer.
// (Each window test program is one source file, so this is defined once.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace tracer::gui_testing {

inline bool HaveProgram(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs `argv` in the background with the test's environment; its pid.
inline pid_t Start(const std::vector<std::string>& args, int keepFd = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != keepFd) close(fd);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

inline void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Pumps the toolkit's events until `done` holds; false when the bound (a
// guard against hanging, not a speed limit) runs out.
inline bool PumpUntil(const std::function<bool()>& done, int seconds = 30) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    wxTheApp->Yield(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline void Pump(int rounds = 20) {
  for (int i = 0; i < rounds; ++i) {
    wxTheApp->Yield(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Xvfb on a display it picks itself, openbox on it when installed, and the
// toolkit on that display.
class WindowEnvironment : public testing::Environment {
 public:
  static bool HaveWindowManager() { return wm_ > 0; }

  void SetUp() override {
    if (!HaveProgram("Xvfb")) GTEST_SKIP() << "Xvfb missing (scripts/setup installs xvfb)";
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    xvfb_ = Start({"Xvfb", "-displayfd", std::to_string(pipeFds[1]), "-screen", "0", "1024x768x24", "-nolisten",
                   "tcp", "-noreset"},
                  pipeFds[1]);
    close(pipeFds[1]);
    std::string number;
    pollfd p{pipeFds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 30000) > 0 && read(pipeFds[0], &c, 1) == 1 && c != '\n') number += c;
    close(pipeFds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb gave no display";
    setenv("DISPLAY", (":" + number).c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_THEME", "Adwaita", 1);
    if (HaveProgram("openbox")) {
      const std::string ready = std::filesystem::temp_directory_path() / ("openbox-ready-" + number);
      std::filesystem::remove(ready);
      wm_ = Start({"openbox", "--sm-disable", "--startup", "touch " + ready});
      for (int i = 0; i < 3000 && !std::filesystem::exists(ready); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::filesystem::remove(ready);
    }
    wxApp::SetInstance(new wxApp);
    static int argc = 1;
    static char name[] = "tracer-window-test";
    static char* argv[] = {name, nullptr};
    ASSERT_TRUE(wxEntryStart(argc, argv)) << "the toolkit found no display";
    wxTheApp->CallOnInit();
    wxInitAllImageHandlers();
    // A failed check of the toolkit is a failed test, not a dialog.
    wxSetAssertHandler([](const wxString& file, int line, const wxString& func, const wxString& cond,
                          const wxString& msg) {
      ADD_FAILURE() << "toolkit assertion " << cond << " (" << msg << ") in " << func << " at " << file << ":"
                    << line;
    });
  }

  void TearDown() override {
    if (wxTheApp) wxEntryCleanup();
    Stop(wm_);
    Stop(xvfb_);
  }

 private:
  pid_t xvfb_ = -1;
  static inline pid_t wm_ = -1;
};

inline const bool kWindowEnvironment = (testing::AddGlobalTestEnvironment(new WindowEnvironment), true);

// A fresh registry as the program's settings store at "/Tracer", and no
// driver (the trace device finds no control device in the test's state
// directory).
class WindowTest : public testing::Test {
 protected:
  void SetUp() override {
    scratch_ = morvane::testing_support::ScratchDir();
    std::filesystem::create_directories(scratch_ + "/state");
    std::filesystem::create_directories(scratch_ + "/user");
    ASSERT_EQ(platform::RegistryInit(scratch_ + "/state", scratch_ + "/user"), platform::STATUS_SUCCESS);
    platform::SetStateDirectory(scratch_ + "/state");
    config_ = std::make_unique<orvisk::RegistryConfig>("velmora", "Velmora ISDN",
                                                       wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE);
    wxConfigBase::Set(config_.get());
    config_->SetPath("/Tracer");
    SetMessageBoxFunction([this](const wxString& text, const wxString& caption, long style, wxWindow*) {
      messages_.push_back(text);
      captions_.push_back(caption);
      if (answers_.empty()) return (style & wxYES_NO) ? wxNO : wxOK;
      const int answer = answers_.front();
      answers_.pop_front();
      return answer;
    });
  }
  void TearDown() override {
    SetMessageBoxFunction({});
    wxConfigBase::Set(nullptr);
    config_.reset();
    platform::RegistryShutdown();
    platform::SetStateDirectory("");
  }

  wxConfigBase& Config() { return *config_; }

  std::string scratch_;
  std::unique_ptr<orvisk::RegistryConfig> config_;
  std::vector<wxString> messages_;  // texts of the message boxes shown
  std::vector<wxString> captions_;
  std::deque<int> answers_;  // the buttons pressed, in order
};

// Answers modal dialogs: each dialog that opens runs the next step (from
// its own modal loop), which must end it.
class ModalScript : public wxModalDialogHook {
 public:
  using Step = std::function<void(wxDialog&)>;
  explicit ModalScript(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) { Register(); }
  ~ModalScript() override { Unregister(); }
  bool Done() const { return steps_.empty(); }

 protected:
  int Enter(wxDialog* dialog) override {
    if (steps_.empty()) {
      ADD_FAILURE() << "an unexpected dialog opened: " << dialog->GetTitle();
      dialog->CallAfter([dialog] { dialog->EndModal(wxID_CANCEL); });
      return wxID_NONE;
    }
    Step step = steps_.front();
    steps_.pop_front();
    dialog->CallAfter([dialog, step] { step(*dialog); });
    return wxID_NONE;
  }
  void Exit(wxDialog*) override {}

 private:
  std::deque<Step> steps_;
};

// A click on the button `id` of `window`.
inline void Click(wxWindow& window, int id) {
  wxWindow* button = window.FindWindow(id);
  ASSERT_NE(button, nullptr) << "no button " << id;
  wxCommandEvent event(wxEVT_BUTTON, id);
  event.SetEventObject(button);
  button->ProcessWindowEvent(event);
}

// The X window of `window`: a top-level window's own, another window's
// drawing area (made a native X window on the way, so that the X server
// holds its pixels); 0 when the toolkit gives none. The toolkit's own
// calls are looked up at run time: the program links no GTK directly.
inline unsigned long XWindowId(wxWindow& window) {
  using XidOf = unsigned long (*)(GdkWindow*);
  using WindowOf = GdkWindow* (*)(GtkWidget*);
  const auto xid = reinterpret_cast<XidOf>(dlsym(RTLD_DEFAULT, "gdk_x11_window_get_xid"));
  const auto widgetWindow = reinterpret_cast<WindowOf>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
  if (!xid || !widgetWindow) return 0;
  GdkWindow* gdk = window.IsTopLevel() ? widgetWindow(window.GetHandle()) : window.GTKGetDrawingWindow();
  return gdk ? xid(gdk) : 0;
}

// Whether the X server has mapped the top-level `window`: the window
// manager has taken it on, and its first placement of the window reached the
// toolkit before the map did. A size set earlier can be overtaken by that
// placement.
inline bool Mapped(wxWindow& window) {
  using StateOf = int (*)(GdkWindow*);
  using WindowOf = GdkWindow* (*)(GtkWidget*);
  const auto stateOf = reinterpret_cast<StateOf>(dlsym(RTLD_DEFAULT, "gdk_window_get_state"));
  const auto widgetWindow = reinterpret_cast<WindowOf>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
  if (!stateOf || !widgetWindow) return false;
  GdkWindow* gdk = widgetWindow(window.GetHandle());
  const int kWithdrawn = 1;  // GDK_WINDOW_STATE_WITHDRAWN
  return gdk && (stateOf(gdk) & kWithdrawn) == 0;
}

// The size of the top-level `window`'s own X window as the toolkit last
// heard it from the X server (decorations and the toolkit's own idea of
// the size left out); (0, 0) when the toolkit gives none.
inline wxSize ServerSize(wxWindow& window) {
  using SizeOf = int (*)(GdkWindow*);
  using WindowOf = GdkWindow* (*)(GtkWidget*);
  const auto widthOf = reinterpret_cast<SizeOf>(dlsym(RTLD_DEFAULT, "gdk_window_get_width"));
  const auto heightOf = reinterpret_cast<SizeOf>(dlsym(RTLD_DEFAULT, "gdk_window_get_height"));
  const auto widgetWindow = reinterpret_cast<WindowOf>(dlsym(RTLD_DEFAULT, "gtk_widget_get_window"));
  if (!widthOf || !heightOf || !widgetWindow) return wxSize();
  GdkWindow* gdk = widgetWindow(window.GetHandle());
  return gdk ? wxSize(widthOf(gdk), heightOf(gdk)) : wxSize();
}

// The picture of one X window as the X server has it (`import -window`),
// kept at `path`.
inline wxImage WindowPicture(unsigned long id, const std::string& path) {
  if (id == 0) return wxImage();
  const std::string command = "import -window " + std::to_string(id) + " '" + path + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return wxImage();
  return wxImage(path, wxBITMAP_TYPE_PNG);
}

// Brings `window` to the front, lets it draw, and keeps the picture of its
// own X window as build/tracer-gui/<name>; false when there is no picture
// to be had.
inline bool KeepPicture(wxWindow& window, const std::string& name) {
  const unsigned long id = XWindowId(window);
  window.Raise();
  window.Refresh();
  window.Update();
  Pump(30);
  const std::string dir = std::string(MORVANE_BINARY_DIR) + "/tracer-gui";
  std::filesystem::create_directories(dir);
  return WindowPicture(id, dir + "/" + name).IsOk();
}

}  // namespace tracer::gui_testing
