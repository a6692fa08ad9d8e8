// ctest-labels: selvit host
// The selvit program against a started host: a configuration read, written
// back and read again comes out the same and the driver applies it; both
// -r and -w, or no driver, end with their exit codes before anything is
// touched; -h needs no driver; every failed file or driver operation ends
// with a message and exit code 3, leaves no partial file and never changes
// the driver's configuration; and a password read from the driver shows in
// no output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/system/ioctlnt.h"
#include "platform/ctlclient.h"
#include "selvit/config_model.h"
#include "tests/selvit/selvit_blocks.h"
#include "tests/support/host_process.h"
#include "tests/tarnel/tarnel_process.h"

namespace selvit {
namespace {

namespace fs = std::filesystem;
using morvane::ComputeModelCode;
using selvit_test::Bytes;

const char kPassword[] = "Geheim-7Qx!";

struct Outcome {
  int rc;
  std::string out;  // standard output and error
};

void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class SelvitProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = morvane::testing_support::ScratchDir();
    state_ = scratch_ + "/state";
    files_ = scratch_ + "/files";
    fs::create_directories(files_);
  }
  void TearDown() override {
    handle_.reset();
    if (host_) {
      EXPECT_EQ(host_->Stop(), 0) << host_->Stderr();
    }
  }
  void StartHost() {
    host_ = std::make_unique<morvane::testing_support::HostProcess>(scratch_);
    ASSERT_TRUE(host_->WaitReady()) << host_->Stderr();
    ASSERT_EQ(platform::ControlHandle::OpenSocket(host_->Socket(), &handle_), platform::STATUS_SUCCESS);
  }
  Outcome Selvit(const std::vector<std::string>& args) {
    const std::string out = scratch_ + "/selvit.out";
    fs::remove(out);
    std::vector<std::string> argv{SELVIT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const int rc = tarnel_test::Spawn(argv, {"MORVANE_ROOT=" + state_, "LANG=C", "LC_ALL=C", "HOME=" + scratch_}, out);
    return {rc, tarnel_test::ReadFile(out)};
  }
  std::string File(const std::string& name) const { return files_ + "/" + name; }

  Bytes DriverBlock() {
    Bytes block(32768);
    uint32_t got = 0;
    EXPECT_EQ(handle_->DeviceIoControl(morvane::IOCTL_CAPI_GET_CONFIGURATION, nullptr, 0, block.data(),
                                       uint32_t(block.size()), &got),
              platform::STATUS_SUCCESS);
    block.resize(got);
    return block;
  }
  void SetDriverBlock(const Bytes& block) {
    uint32_t got = 0;
    ASSERT_EQ(handle_->DeviceIoControl(morvane::IOCTL_CAPI_SET_CONFIGURATION, block.data(), uint32_t(block.size()),
                                       nullptr, 0, &got),
              platform::STATUS_SUCCESS);
  }
  // The CAPI controllers the driver built, from its list of 12-byte records.
  size_t DriverControllers() {
    Bytes records(1024);
    uint32_t got = 0;
    EXPECT_EQ(handle_->DeviceIoControl(morvane::IOCTL_CAPI_LIST_CONTROLLERS, nullptr, 0, records.data(),
                                       uint32_t(records.size()), &got),
              platform::STATUS_SUCCESS);
    return got / 12;
  }

  std::string scratch_, state_, files_;
  std::unique_ptr<morvane::testing_support::HostProcess> host_;
  std::unique_ptr<platform::ControlHandle> handle_;
};

// A loopback adapter (two lines, both with a CAPI service), a SIP adapter
// whose line holds a password, a COM port, and a record of a type no tool
// knows.
Bytes ConfigurationFile() {
  ConfigModel model;
  model.capiService = std::make_unique<GlobalCapiService>();
  model.ports.push_back(std::make_shared<VirtualComPort>());
  model.adapters.push_back(
      std::make_unique<AdapterConfig>(*morvane::FindAdapterModel(ComputeModelCode("Loopback BRI")), model));
  model.adapters[0]->lines[1]->TEIValue = 3;
  auto sip = std::make_unique<AdapterConfig>(*morvane::FindAdapterModel(ComputeModelCode("Velmora SIP Adapter")), model);
  sip->lines[0]->SIPRegistrarPswd = kPassword;
  sip->lines[0]->capi.reset();
  model.adapters.push_back(std::move(sip));
  model.unknown.push_back(selvit_test::Record(99, {1, 2}));
  Bytes block;
  EXPECT_TRUE(model.SerializeConfigBlock(&block));
  return block;
}

TEST_F(SelvitProgram, ConfigurationReadWrittenAndReadAgainIsTheSame) {
  StartHost();
  const Bytes configuration = ConfigurationFile();
  WriteBytes(File("in.cfg"), configuration);
  std::string everything;

  Outcome r = Selvit({"-w", File("in.cfg")});
  everything += r.out;
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "Lade Konfiguration aus '" + File("in.cfg") + "'\nSchreibe Konfiguration in CAPI\n");
  // The driver applied it: the loopback adapter's two lines and the SIP
  // adapter's line are its lines.
  EXPECT_EQ(DriverControllers(), 3u);
  Bytes applied = DriverBlock();
  ASSERT_EQ(applied.size(), configuration.size());

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-r", File("a.cfg")}, {"-w", File("a.cfg")}, {"--read", File("b.cfg")}}) {
    r = Selvit(args);
    everything += r.out;
    EXPECT_EQ(r.rc, 0) << args[0] << ": " << r.out;
  }
  EXPECT_EQ(r.out, "Lese Konfiguration von CAPI\nSchreibe Konfiguration nach '" + File("b.cfg") + "'\n");
  const Bytes a = ReadBytes(File("a.cfg"));
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(ReadBytes(File("b.cfg")), a);
  // Every record is kept; the driver has numbered and placed the adapter it
  // built.
  selvit_test::ExpectRecordsKept(selvit_test::WithoutBinding(configuration), selvit_test::WithoutBinding(a));
  EXPECT_EQ(DriverControllers(), 3u);

  // The password went through the files and the driver, never to the screen.
  const std::string saved(a.begin(), a.end());
  EXPECT_NE(saved.find(kPassword), std::string::npos);
  EXPECT_EQ(everything.find(kPassword), std::string::npos) << everything;
  EXPECT_EQ(host_->Stderr().find(kPassword), std::string::npos);
  EXPECT_EQ(Entries(files_), (std::vector<std::string>{"a.cfg", "b.cfg", "in.cfg"}));

  // A driver without a block gives an empty file, which -w refuses to send.
  SetDriverBlock({});
  r = Selvit({"-r", File("empty.cfg")});
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(fs::exists(File("empty.cfg")));
  EXPECT_EQ(fs::file_size(File("empty.cfg")), 0u);
  SetDriverBlock(configuration);
  r = Selvit({"-w", File("empty.cfg")});
  EXPECT_EQ(r.rc, 3) << r.out;
  EXPECT_EQ(DriverControllers(), 3u);
}

TEST_F(SelvitProgram, BothModesAtOnceTouchNothing) {
  StartHost();
  SetDriverBlock(ConfigurationFile());
  const Bytes before = DriverBlock();
  WriteBytes(File("x"), Bytes{'k', 'e', 'e', 'p'});
  const Outcome r = Selvit({"-r", File("x"), "-w", File("y")});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("Bitte geben Sie entweder '-r' oder '-w' an, aber nicht beide!"), std::string::npos) << r.out;
  EXPECT_EQ(ReadBytes(File("x")), (Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_FALSE(fs::exists(File("y")));
  EXPECT_EQ(DriverBlock(), before);

  // Without a mode the menus run; an input that is not a terminal ends
  // them at once, without sending.
  const Outcome none = Selvit({});
  EXPECT_EQ(none.rc, 0);
  EXPECT_NE(none.out.find("=Auswahl, ESCAPE=Zurück"), std::string::npos) << none.out;
  EXPECT_EQ(DriverBlock(), before);
}

TEST_F(SelvitProgram, WithoutADriverTheExitCodeIsTwo) {
  fs::create_directories(state_);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"-r", File("x")}, {"-w", File("y")}, {"-r", File("x"), "-w", File("y")}}) {
    const Outcome r = Selvit(args);
    EXPECT_EQ(r.rc, 2) << r.out;
    EXPECT_NE(r.out.find("Kein oder ungültiger CAPI Treiber installiert!"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(Entries(files_).empty());
}

TEST_F(SelvitProgram, HelpNeedsNoDriver) {
  fs::create_directories(state_);
  const Outcome r = Selvit({"-h"});
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out.rfind("CAPI Configuration", 0), 0u) << r.out;
  for (const char* entry : {"-h, --help", "-r, --read", "-w, --write", "Diese Hilfe anzeigen",
                            "Konfiguration auslesen", "Konfiguration schreiben"}) {
    EXPECT_NE(r.out.find(entry), std::string::npos) << entry << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("Treiber"), std::string::npos) << r.out;
  const Outcome bad = Selvit({"-x"});
  EXPECT_EQ(bad.rc, 1) << bad.out;
  EXPECT_NE(bad.out.find("-w, --write"), std::string::npos) << bad.out;
}

TEST_F(SelvitProgram, FailedFileOperationsExitThreeAndChangeNothing) {
  StartHost();
  SetDriverBlock(ConfigurationFile());
  const Bytes before = DriverBlock();
  const Bytes good = ConfigurationFile();
  WriteBytes(File("empty.cfg"), {});
  WriteBytes(File("truncated.cfg"), Bytes(good.begin(), good.end() - 5));
  Bytes big = good;
  big.resize(40 * 1024);
  WriteBytes(File("big.cfg"), big);
  fs::create_directory(File("dir.cfg"));
  const std::vector<std::string> files = Entries(files_);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-w", File("missing.cfg")}, "Die Datei '" + File("missing.cfg") + "' kann nicht geöffnet werden."},
      {{"-w", File("empty.cfg")}, "Die Datei '" + File("empty.cfg") + "' enthält keine Konfiguration."},
      {{"-w", File("truncated.cfg")}, "Die Datei '" + File("truncated.cfg") + "' ist abgeschnitten oder beschädigt."},
      {{"-w", File("big.cfg")}, "ist größer als 32768 Byte"},
      {{"-w", File("dir.cfg")}, "kann nicht geöffnet werden"},
      {{"-r", File("none/out.cfg")}, "Die Datei '" + File("none/out.cfg") + "' kann nicht angelegt werden."},
      {{"-r", File("dir.cfg")}, "Die Datei '" + File("dir.cfg") + "' kann nicht geschrieben werden."},
  };
  for (const Case& c : cases) {
    const Outcome r = Selvit(c.args);
    EXPECT_EQ(r.rc, 3) << c.args[1] << ": " << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    if (c.args[0] == "-w") {
      EXPECT_NE(r.out.find("Die Konfiguration des Treibers bleibt unverändert."), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("Schreibe Konfiguration in CAPI"), std::string::npos) << r.out;
    }
    EXPECT_EQ(DriverBlock(), before) << c.args[1];
    EXPECT_EQ(Entries(files_), files) << c.args[1];  // nothing left behind
  }

  // A driver block the tool cannot write as a file: a text longer than a
  // length byte holds (the driver takes the long form).
  Bytes longText{0xFF, 44, 1};
  longText.resize(longText.size() + 300, 'n');
  SetDriverBlock(selvit_test::AdapterRec(ComputeModelCode("Loopback BRI"), 0, 0,
                                         {selvit_test::Record(morvane::CFG_LINE,
                                                              selvit_test::Record(morvane::cfgkey::SIPDisplayName,
                                                                                  longText))}));
  const Outcome r = Selvit({"-r", File("long.cfg")});
  EXPECT_EQ(r.rc, 3) << r.out;
  EXPECT_NE(r.out.find("Ein Text (Schlüssel 92) ist 300 Byte lang, höchstens 255 sind möglich."), std::string::npos)
      << r.out;
  EXPECT_EQ(Entries(files_), files);
}

}  // namespace
}  // namespace selvit
