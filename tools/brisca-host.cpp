// brisca-host: a command-line host of the control. Creates it with CoCreateInstance, advises an
// event sink, adds the streams, registers readers, pumps messages, reads frames and prints one
// key=value line per item.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "control/include/brisca/BriscaCtrl_i.h"
#include "control/include/brisca/BriscaEventSink.h"
#include "control/include/brisca/BriscaEvents.h"
#include "control/include/brisca/BriscaSettings.h"
#include "control/include/brisca/MediaConfig.h"
#include "platform/com/classfactory.h"
#include "platform/com/guid.h"
#include "platform/com/runtime.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "tools/tool_options.h"

namespace {

// The command line test looks for "usage: brisca-host" on stdout after --help and -h, so the first
// words must stay as they are.
const char kUsage[] =
    "usage: brisca-host [options] URL...\n"
    "  --method add|addex|addex2   the add method for URLs (default addex)\n"
    "  --user U --password P       credentials for every URL; P is visible to every user of this\n"
    "                              machine (ps), so prefer --credentials\n"
    "  --credentials FILE          the same from the first line of FILE, \"user password\" (the\n"
    "                              password is the rest of the line)\n"
    "  --vendor-id V               vendor number for addex2\n"
    "  --remote SERIAL,PORT,NAME   a device behind the local relay agent (AddRemote); repeatable\n"
    "  --seconds N                 run time (default 10; 0 = until interrupted)\n"
    "  --readers N                 readers registered per stream (default 1)\n"
    "  --save DIR                  append each stream's frames to DIR/<id>.video and DIR/<id>.audio\n"
    "                              (video: Annex B; AAC audio gets ADTS headers, other audio is raw;\n"
    "                              play with ffplay, e.g. ffplay -f mulaw -ar 8000 -ac 1 for PCMU)\n"
    "  --p2p-account FILE          the account under which p2p:// streams log in to the P2P server:\n"
    "                              the first line of FILE, \"user password\" (the password is the\n"
    "                              rest of the line); kept out of argv, which every user can read\n"
    "  --module PATH               load and register PATH (the control module, libbrisca.so) in a\n"
    "                              private in-memory registry store before creating the control;\n"
    "                              without it the control must be registered in the registry store\n"
    "                              ($BRISCA_REGISTRY) with brisca-regsvr\n"
    "  --log                       the control's diagnostic log on stderr, credentials removed (as\n"
    "                              BRISCA_LOG_STDERR=1 does for any host): why a stream fails\n"
    "  -h, --help                  this text\n"
    "Output: 'event', 'media', 'stats' (once a second) and 'summary' lines, key=value.\n"
    "Exit status 0 when every URL was added and delivered at least one frame and --save wrote all\n"
    "of it; 1 otherwise (a URL refused, a stream without frames, a file not written); 2 on bad usage.\n";

// How often the rings are read: one frame interval of the fastest video stream, measured over
// the last second; 40 ms (25 fps) until frames arrive.
constexpr uint64_t kDefaultReadIntervalMs = 40;
// Floor for the interval computed from the frame rate: at 250 fps 1000 / 250 gives 4 ms, which is
// raised to 5.
constexpr uint64_t kMinReadIntervalMs = 5;

// Set from the signal handler and polled by the main loop. The handler does nothing else, because
// printing or releasing COM objects is not allowed in a signal handler; the orderly shutdown runs
// in main after the loop.
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

// The monotonic clock keeps the run time and the read schedule unaffected when the wall clock is
// set during a run.
uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Takes a fixed-size name field up to its first null, or whole when it is filled to the last byte
// without one.
std::string Field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// One --remote value, split at its first two commas, so name may itself contain commas.
struct Remote {
  std::string serial;
  uint16_t port = 0;
  std::string name;
};

// The defaults here are the ones the usage text promises; change both together. user and password
// apply to the URLs and to the remotes alike, whether they come from the options or from
// --credentials.
struct Options {
  std::string method = "addex";
  std::string user, password, vendorId;
  std::vector<Remote> remotes;
  std::vector<std::string> urls;
  long long seconds = 10;
  int readers = 1;
  std::string saveDir;
  std::string module;
  std::string p2pAccountFile;
  std::string credentialsFile;
  bool log = false;
};

constexpr char kTool[] = "brisca-host";

// "SERIAL,PORT,NAME".
bool ParseRemote(const std::string& text, Remote* r) {
  // For "CAM1,99999,live" a is 4 and b is 10, so the port text is "99999", which the range check
  // below refuses. Without a first comma b becomes npos as well, so one test catches either comma
  // missing. An empty serial is refused, an empty name is not.
  const size_t a = text.find(',');
  const size_t b = a == std::string::npos ? a : text.find(',', a + 1);
  if (b == std::string::npos || a == 0) {
    std::fprintf(stderr, "%s: --remote takes SERIAL,PORT,NAME, not '%s'\n", kTool, text.c_str());
    return false;
  }
  // These are filled before the port is checked, so after a false return r is half set; ParseArgs
  // then drops it.
  r->serial = text.substr(0, a);
  r->name = text.substr(b + 1);
  return brisca::tools::NumberOption(kTool, "--remote's PORT", text.substr(a + 1, b - a - 1).c_str(), 1, 65535,
                                     &r->port);
}

// -1 to go on, else the exit status.
int ParseArgs(int argc, char** argv, Options* o) {
  // Values from 256 up cannot collide with a character code such as the 'h' of the short option.
  enum { kMethod = 256, kUser, kPassword, kVendorId, kRemote, kSeconds, kReaders, kSave, kP2PAccount, kModule,
         kCredentials, kLog };
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"method", required_argument, nullptr, kMethod},
      {"user", required_argument, nullptr, kUser},
      {"password", required_argument, nullptr, kPassword},
      {"vendor-id", required_argument, nullptr, kVendorId},
      {"remote", required_argument, nullptr, kRemote},
      {"seconds", required_argument, nullptr, kSeconds},
      {"readers", required_argument, nullptr, kReaders},
      {"save", required_argument, nullptr, kSave},
      {"p2p-account", required_argument, nullptr, kP2PAccount},
      {"credentials", required_argument, nullptr, kCredentials},
      {"log", no_argument, nullptr, kLog},
      {"module", required_argument, nullptr, kModule},
      {nullptr, 0, nullptr, 0},
  };
  using brisca::tools::NumberOption;
  // The callback returns false for a value it refuses. A status of 0 or more from ParseOptions
  // ends the program with that status.
  const int status = brisca::tools::ParseOptions(argc, argv, "h", kOptions, kTool, kUsage, [&](int c, const char* v) {
    switch (c) {
      case kMethod:
        o->method = v;
        if (o->method == "add" || o->method == "addex" || o->method == "addex2") return true;
        std::fprintf(stderr, "%s: --method takes add, addex or addex2, not '%s'\n", kTool, v);
        return false;
      case kUser: o->user = v; return true;
      case kPassword: o->password = v; return true;
      case kVendorId: o->vendorId = v; return true;
      case kRemote: {
        Remote r;
        if (!ParseRemote(v, &r)) return false;
        o->remotes.push_back(r);
        return true;
      }
      case kSeconds: return NumberOption(kTool, "--seconds", v, 0, brisca::tools::kMaxSeconds, &o->seconds);
      case kReaders: return NumberOption(kTool, "--readers", v, 1, 4, &o->readers);
      case kSave: o->saveDir = v; return true;
      case kP2PAccount: o->p2pAccountFile = v; return true;
      case kCredentials: o->credentialsFile = v; return true;
      case kLog: o->log = true; return true;
      case kModule: o->module = v; return true;
    }
    return false;
  });
  if (status >= 0) return status;
  // optind is the index of the first argument that is not an option; from there on everything is a
  // URL.
  for (int i = optind; i < argc; ++i) o->urls.push_back(argv[i]);
  // Checked after all options are read, so the order in which they were given does not matter.
  // Either one of --user and --password is enough to conflict with --credentials.
  if (!o->credentialsFile.empty() && (!o->user.empty() || !o->password.empty())) {
    std::fprintf(stderr, "%s: --credentials or --user and --password, not both\n", kTool);
    return brisca::tools::UsageError(kTool);
  }
  if (o->urls.empty() && o->remotes.empty()) {
    std::fprintf(stderr, "%s: no URL and no --remote\n", kTool);
    return brisca::tools::UsageError(kTool);
  }
  return -1;
}

// What one stream delivered.
struct StreamState {
  // The frame and byte totals run for the whole life of the stream and feed the summary line; the
  // sec counters are set back to zero after each stats line.
  LONG id = 0;
  // The same start time for all streams, taken once the last add call has returned. firstFrameMs
  // counts from it and stays -1 for a stream that delivers nothing.
  uint64_t addedMs = 0;
  int64_t firstFrameMs = -1;
  uint64_t videoFrames = 0, keyFrames = 0, audioFrames = 0, videoBytes = 0, audioBytes = 0;
  // In the current second.
  uint64_t secVideo = 0, secAudio = 0, secVideoBytes = 0, secKeys = 0;
  // Set by HostSink when the audio configuration arrives and read when frames are saved. Until
  // then audio is written without headers. The index and channel defaults stand for 44100 Hz
  // stereo.
  bool aac = false;
  uint32_t aacRateIndex = 4, aacChannels = 2;
  std::string saveBase;  // DIR/<id> with --save
  FILE* videoFile = nullptr;
  FILE* audioFile = nullptr;
};

// Closes a --save file; false when it never opened or (saying so) lost anything written to it.
bool CloseSaved(FILE* f, const std::string& path) {
  if (f == nullptr) return false;  // said when it did not open
  // The error flag must be read before fclose, which ends the life of f. fclose is called whatever
  // the flag says, and its own result counts too, because buffered data may fail only when it is
  // flushed there.
  const bool ok = !std::ferror(f);
  if (std::fclose(f) == 0 && ok) return true;
  std::fprintf(stderr, "brisca-host: cannot write %s\n", path.c_str());
  return false;
}

// Prints the control's events and passes the audio format on to the saving code through main's
// map. The map has no lock, so the callbacks have to run on the thread that pumps messages and
// reads frames. The map must outlive the sink.
class HostSink : public CBriscaEventSink {
 public:
  explicit HostSink(std::map<LONG, StreamState>* streams) : streams_(streams) {}

  void NetworkEvent(LONG s, LONG e, BSTR text, BYTE*) override {
    std::printf("event stream=%d id=%d text=\"%s\"\n", s, e, brisca::BstrToUtf8(text).c_str());
    // Flushed line by line, since stdout is fully buffered when it goes to a pipe and a program
    // reading it would otherwise see events late.
    std::fflush(stdout);
  }

  void MediaRecv(LONG s, LONG type, BYTE* p, LONG len) override {
    // A block is decoded only when its length matches the structure exactly; anything else falls
    // through to the last branch, which prints type and length alone. The copy into a local
    // structure avoids reading through a pointer that may not be aligned.
    if (type == MEDIA_TYPE_VIDEO_CONFIG && p && len == sizeof(MEDIA_CONFIG_VIDEO)) {
      MEDIA_CONFIG_VIDEO v;
      std::memcpy(&v, p, sizeof v);
      std::printf("media stream=%d type=0 codec=%s width=%u height=%u fps=%u config_len=%u\n", s,
                  Field(v.szCodecName, sizeof v.szCodecName).c_str(), v.nWidth, v.nHeight, v.nFrameRate, v.nConfigLen);
    } else if (type == MEDIA_TYPE_AUDIO_CONFIG && p && len == sizeof(MEDIA_CONFIG_AUDIO)) {
      MEDIA_CONFIG_AUDIO a;
      std::memcpy(&a, p, sizeof a);
      const std::string codec = Field(a.szCodecName, sizeof a.szCodecName);
      std::printf("media stream=%d type=1 codec=%s rate=%u bits=%u channels=%u bitrate=%u\n", s, codec.c_str(),
                  a.nSampleRate, a.nBitsPerSample, a.nChannels, a.nBitRate);
      auto it = streams_->find(s);
      // find and not operator[], which would create an entry for an unknown id; that entry would
      // then show up in the summary as a stream without frames and turn the exit status to 1.
      if (it != streams_->end()) {
        it->second.aac = strcasecmp(codec.c_str(), "MPEG4-GENERIC") == 0 || strcasecmp(codec.c_str(), "AAC") == 0;
        // The position in this table is the ADTS sampling index, so the order is fixed: 48000
        // gives 3, 8000 gives 11. A rate that is not listed leaves the index as it was.
        static const uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                          22050, 16000, 12000, 11025, 8000,  7350};
        for (uint32_t i = 0; i < 13; ++i)
          if (kRates[i] == a.nSampleRate) it->second.aacRateIndex = i;
        // The ADTS channel configuration of the block's channel count (7 stands for 8 channels).
        it->second.aacChannels = a.nChannels >= 1 && a.nChannels <= 6 ? a.nChannels : a.nChannels == 8 ? 7 : 2;
      }
    } else if (type == MEDIA_TYPE_BOTH_CONFIG && p && len == sizeof(MEDIA_CONFIG_BOTH)) {
      MEDIA_CONFIG_BOTH b;
      std::memcpy(&b, p, sizeof b);
      std::printf("media stream=%d type=17 codec=%s video=%u audio=%u\n", s, Field(b.szLabel, sizeof b.szLabel).c_str(),
                  b.bVideo, b.bAudio);
    } else {
      std::printf("media stream=%d type=%d length=%d\n", s, type, len);
    }
    std::fflush(stdout);
  }

 private:
  std::map<LONG, StreamState>* streams_;
};

// A 7-byte ADTS header (MPEG-4, AAC LC, no CRC) for one raw AAC frame.
void WriteAdts(FILE* f, const StreamState& st, size_t frameLength) {
  // The ADTS length field counts the header too. A 200-byte frame gives len 207: h[3] gets 0 in
  // its low bits, h[4] gets 25, and h[5] gets 7 in its top three bits. The field has 13 bits, so a
  // frame of up to 8184 bytes fits.
  const size_t len = frameLength + 7;
  uint8_t h[7];
  h[0] = 0xFF;
  h[1] = 0xF1;
  // The profile field holds the AAC object type minus one, hence 1 for LC. With rate index 4 and
  // two channels this byte is 0x50. The channel number has three bits: the top one goes here, the
  // other two into h[3].
  h[2] = static_cast<uint8_t>((1 << 6) | (st.aacRateIndex << 2) | ((st.aacChannels >> 2) & 1));
  h[3] = static_cast<uint8_t>(((st.aacChannels & 3) << 6) | ((len >> 11) & 3));
  h[4] = static_cast<uint8_t>((len >> 3) & 0xFF);
  h[5] = static_cast<uint8_t>(((len & 7) << 5) | 0x1F);
  h[6] = 0xFC;
  std::fwrite(h, 1, sizeof h, f);
}

// The switch to the memory store comes first, so that the module's registration lands there and
// the user's registry store is left alone.
HRESULT RegisterModule(const std::string& path) {
  brisca::RegUseMemoryStore();
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "brisca-host: cannot load %s: %s\n", path.c_str(), dlerror());
    return E_FAIL;
  }
  auto reg = reinterpret_cast<DllRegisterServerFn>(dlsym(module, "DllRegisterServer"));
  if (!reg) {
    std::fprintf(stderr, "brisca-host: %s has no DllRegisterServer\n", path.c_str());
    return E_FAIL;
  }
  return reg();  // the module stays loaded; CoCreateInstance finds it again
}

// The first line of path as "user password" (the password is the rest of the line); says why not.
bool ReadAccountFile(const std::string& path, std::string* user, std::string* password) {
  // Every copy of the line made here is wiped before returning, on refusal as well; the caller
  // owns user and password and wipes them if it needs to. At most 1023 characters of the line are
  // read.
  std::string line;
  {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
      std::fprintf(stderr, "brisca-host: cannot read %s\n", path.c_str());
      return false;
    }
    char buf[1024];
    if (std::fgets(buf, sizeof buf, f)) line = buf;
    explicit_bzero(buf, sizeof buf);
    std::fclose(f);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // "bob  my pass" gives blank 3 and pass 5, so user "bob" and password "my pass". A line that
  // starts with a blank has blank 0 and is refused, as is a user name with nothing after it.
  const size_t blank = line.find_first_of(" \t");
  const size_t pass = blank == std::string::npos ? blank : line.find_first_not_of(" \t", blank);
  const bool ok = pass != std::string::npos && blank > 0;
  if (ok) {
    *user = line.substr(0, blank);
    *password = line.substr(pass);
  } else {
    std::fprintf(stderr, "brisca-host: %s: the first line is not \"user password\"\n", path.c_str());
  }
  // explicit_bzero, because the compiler may drop a plain memset on memory that is not read again.
  explicit_bzero(line.data(), line.size());
  return ok;
}

// Hands the account of path to the loaded module.
bool SetP2PAccount(const std::string& path, const std::string& modulePath) {
  // ok carries the first failure down to the end, so that the password is wiped and the module
  // reference given back on every path.
  std::string user, password;
  bool ok = ReadAccountFile(path, &user, &password);
  // The module is loaded by now (CoCreateInstance); this only takes another reference.
  void* module = ok ? dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD) : nullptr;
  // A null module means the file could not be read or the module is not loaded under this path.
  // RTLD_NOLOAD keeps a second copy from being loaded, whose account the running control would not
  // see.
  auto set = module ? reinterpret_cast<BriscaSetP2PServerAccountFn>(dlsym(module, kBriscaSetP2PServerAccountExport))
                    : nullptr;
  if (ok && !set) {
    std::fprintf(stderr, "brisca-host: %s does not take a P2P server account\n", modulePath.c_str());
    ok = false;
  }
  if (ok) ok = SUCCEEDED(set(user.c_str(), password.c_str()));
  explicit_bzero(password.data(), password.size());
  // Gives back only the reference taken above; the module itself stays loaded for the control.
  if (module) dlclose(module);
  return ok;
}

// The module registered for the control, as the registry store names it.
std::string RegisteredModule() {
  // Asking the registry and not the --module option gives the right path in both cases, with the
  // private store and with the user's own.
  std::string path;
  brisca::RegGetString(HKEY_CLASSES_ROOT, "CLSID\\" + brisca::GuidToString(CLSID_BriscaCtrl) + "\\InprocServer32", "",
                       path);
  return path;
}

}  // namespace

// The order of setup matters: options, signals, credentials, module registration,
// CoCreateInstance, P2P account, event sink, streams, readers. Then one loop pumps events, drains
// the rings and prints statistics until time is up or a signal comes. Teardown stops the streams,
// prints the summaries and releases in reverse.
int main(int argc, char** argv) {
  Options o;
  if (const int status = ParseArgs(argc, argv, &o); status >= 0) return status;
  // Read by the control's log when the first control starts; no thread runs yet.
  if (o.log) setenv("BRISCA_LOG_STDERR", "1", 1);
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  // With SIGPIPE ignored, writing to a closed pipe fails with an error and does not kill the
  // process, so the streams are still stopped and the saved files closed.
  signal(SIGPIPE, SIG_IGN);

  if (!o.credentialsFile.empty() && !ReadAccountFile(o.credentialsFile, &o.user, &o.password)) return 1;
  if (!o.module.empty() && FAILED(RegisterModule(o.module))) return 1;
  CoInitialize(nullptr);
  IBriscaCtrl* ctrl = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_BriscaCtrl, nullptr, CLSCTX_INPROC_SERVER, IID_IBriscaCtrl,
                                reinterpret_cast<void**>(&ctrl));
  if (FAILED(hr) || !ctrl) {
    std::fprintf(stderr, "brisca-host: CoCreateInstance failed: 0x%08X (is the module registered? see --module)\n",
                 static_cast<unsigned>(hr));
    return 1;
  }

  if (!o.p2pAccountFile.empty() && !SetP2PAccount(o.p2pAccountFile, RegisteredModule())) {
    ctrl->Release();
    return 1;
  }

  std::map<LONG, StreamState> streams;
  auto* sink = new HostSink(&streams);
  IConnectionPointContainer* cpc = nullptr;
  IConnectionPoint* cp = nullptr;
  DWORD cookie = 0;
  // Events are optional: if the control offers no such connection point the run goes on without
  // event and media lines. cp is kept for Unadvise at the end, while the container is needed only
  // for the lookup.
  if (SUCCEEDED(ctrl->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc))) && cpc) {
    if (SUCCEEDED(cpc->FindConnectionPoint(DIID__IBriscaCtrlEvents, &cp)) && cp) cp->Advise(sink, &cookie);
    cpc->Release();
  }

  const brisca::Bstr user(o.user), password(o.password), vendor(o.vendorId);
  std::vector<LONG> ids;
  bool failed = false;  // a URL refused, a reader not registered, a saved frame lost
  for (const std::string& url : o.urls) {
    const brisca::Bstr u(url);
    // Starts at 0, so a call that fails without writing an id is caught by the same test as one
    // that returns a negative code.
    LONG id = 0;
    if (o.method == "add")
      ctrl->Add(u.get(), user.get(), password.get(), &id);
    else if (o.method == "addex")
      ctrl->AddEx(u.get(), user.get(), password.get(), 1, &id);
    else
      ctrl->AddEx2(u.get(), user.get(), password.get(), vendor.get(), 1, &id);
    // A refused URL does not end the run; the others are still read, and failed turns the exit
    // status to 1.
    if (id <= 0) {
      std::fprintf(stderr, "brisca-host: adding %s failed: %d\n", url.c_str(), id);
      failed = true;
      continue;
    }
    ids.push_back(id);
  }
  for (const Remote& r : o.remotes) {
    const brisca::Bstr serial(r.serial), name(r.name);
    LONG id = 0;
    ctrl->AddRemote(serial.get(), r.port, name.get(), user.get(), password.get(), 1, &id);
    if (id <= 0) {
      std::fprintf(stderr, "brisca-host: adding remote %s failed: %d\n", r.serial.c_str(), id);
      failed = true;
      continue;
    }
    ids.push_back(id);
  }

  const uint64_t start = NowMs();
  for (LONG id : ids) {
    // Creates the entries before messages are first pumped, so a configuration event finds its
    // stream already in the map.
    StreamState& st = streams[id];
    st.id = id;
    st.addedMs = start;
    for (int r = 1; r <= o.readers; ++r) {
      // Preset to failure, so a call that returns without touching ret is not taken for success.
      LONG ret = -1;
      ctrl->RegisterReader(id, r, &ret);
      if (ret == 0) continue;
      std::fprintf(stderr, "brisca-host: RegisterReader(%d, %d) failed: %d\n", id, r, ret);
      failed = true;
    }
    if (!o.saveDir.empty()) {
      // The result is ignored because the folder may already exist; if it really cannot be made,
      // opening the files below fails.
      mkdir(o.saveDir.c_str(), 0755);
      st.saveBase = o.saveDir + "/" + std::to_string(id);
      st.videoFile = std::fopen((st.saveBase + ".video").c_str(), "ab");
      st.audioFile = std::fopen((st.saveBase + ".audio").c_str(), "ab");
      // failed is not set here: a file that did not open stays null, and CloseSaved reports it as
      // lost after the run.
      if (!st.videoFile || !st.audioFile) std::fprintf(stderr, "brisca-host: cannot write into %s\n", o.saveDir.c_str());
    }
  }

  // One 8 MiB buffer serves all streams and readers in turn; a frame has to be counted and saved
  // before the next read overwrites it.
  std::vector<uint8_t> buf(8 << 20);
  uint64_t nextStats = start + 1000;
  const uint64_t end = o.seconds > 0 ? start + static_cast<uint64_t>(o.seconds) * 1000 : 0;
  // Events wake the loop through the queue's descriptor; the rings are read once per frame
  // interval of the fastest video stream (they hold 39 frames, so nothing is lost in between).
  const int queueFd = GetQueueEventFd();
  uint64_t readIntervalMs = kDefaultReadIntervalMs;
  uint64_t nextRead = start;
  while (!g_stop && (end == 0 || NowMs() < end)) {
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    const bool readNow = NowMs() >= nextRead;
    if (readNow) {
      // Reads keep to a steady grid unless the loop falls behind. With a read due at 1000 and 40
      // ms steps, running at 1005 plans 1040; running at 1100 finds 1040 already past and plans
      // 1140, so missed reads are not made up in a burst.
      nextRead += readIntervalMs;
      if (nextRead <= NowMs()) nextRead = NowMs() + readIntervalMs;
    }
    for (auto& [id, st] : streams) {
      if (!readNow) break;
      for (int audio = 0; audio < 2; ++audio) {
        for (int r = 1; r <= o.readers; ++r) {
          // Reads until the ring has no more for this reader, since several frames may have
          // gathered since the last pass.
          for (;;) {
            // size and extraSize go in as capacities and come back as lengths, so they must be set
            // afresh for each call.
            LONG size = static_cast<LONG>(buf.size()), extraSize = 16, ret = -1;
            uint8_t extra[16] = {};
            if (audio)
              ctrl->ReadOneAudioFrame(id, r, buf.data(), &size, extra, &extraSize, &ret);
            else
              ctrl->ReadOneVideoFrame(id, r, buf.data(), &size, extra, &extraSize, &ret);
            if (ret != 0 || size <= 0) break;
            // Counting or saving these as well would record each frame once per reader. Every
            // registered reader is still read to the end.
            if (r != 1) continue;  // further readers only drain their ring position
            uint32_t flag = 0;
            std::memcpy(&flag, extra, sizeof flag);
            if (st.firstFrameMs < 0) st.firstFrameMs = static_cast<int64_t>(NowMs() - st.addedMs);
            if (audio) {
              ++st.audioFrames;
              ++st.secAudio;
              st.audioBytes += static_cast<uint64_t>(size);
              if (st.audioFile) {
                if (st.aac) WriteAdts(st.audioFile, st, static_cast<size_t>(size));
                std::fwrite(buf.data(), 1, static_cast<size_t>(size), st.audioFile);
              }
            } else {
              ++st.videoFrames;
              ++st.secVideo;
              st.videoBytes += static_cast<uint64_t>(size);
              st.secVideoBytes += static_cast<uint64_t>(size);
              // Bit 0 of the first four extra bytes marks a key frame.
              if (flag & 1) {
                ++st.keyFrames;
                ++st.secKeys;
              }
              if (st.videoFile) std::fwrite(buf.data(), 1, static_cast<size_t>(size), st.videoFile);
            }
          }
        }
      }
    }
    const uint64_t now = NowMs();
    if (now >= nextStats) {
      uint64_t fastest = 0;
      for (auto& [id, st] : streams) {
        // The busiest stream sets the pace for all, so that slower ones are simply polled more
        // often than they need.
        fastest = std::max(fastest, st.secVideo);
        std::printf("stats stream=%d video_fps=%llu audio_fps=%llu video_kbps=%llu keys=%llu\n", id,
                    static_cast<unsigned long long>(st.secVideo), static_cast<unsigned long long>(st.secAudio),
                    static_cast<unsigned long long>(st.secVideoBytes * 8 / 1000),
                    static_cast<unsigned long long>(st.secKeys));
        st.secVideo = st.secAudio = st.secVideoBytes = st.secKeys = 0;
      }
      std::fflush(stdout);
      nextStats += 1000;
      if (nextStats <= now) nextStats = now + 1000;
      // Streams of 25 and 30 fps give 1000 / 30 = 33 ms. At 10 fps the result of 100 ms is cut to
      // 40, and a second without video goes back to 40 too.
      readIntervalMs = fastest > 0 ? std::clamp<uint64_t>(1000 / fastest, kMinReadIntervalMs, kDefaultReadIntervalMs)
                                   : kDefaultReadIntervalMs;
    }
    // Sleep until the earliest of the next read, the next statistics and the end of the run; a
    // queued event ends the wait sooner.
    uint64_t wake = std::min(nextRead, nextStats);
    if (end != 0) wake = std::min(wake, end);
    const uint64_t later = NowMs();
    pollfd pfd{queueFd, POLLIN, 0};
    // The test keeps the timeout positive, as poll takes a negative one to mean no limit. Without
    // a queue descriptor the count is 0 and poll is a plain sleep. A signal interrupts it, and the
    // loop condition then sees g_stop.
    if (wake > later && !g_stop) poll(&pfd, queueFd >= 0 ? 1 : 0, static_cast<int>(wake - later));
  }

  LONG ret = 0;
  // Stopping comes before the last pump and before Unadvise, so the closing events still reach the
  // sink and are printed ahead of the summary.
  ctrl->StopAll(&ret);
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);  // the "Closed" events

  // False from the start when no stream was added, so a run in which every URL was refused cannot
  // end with 0.
  bool all = !streams.empty();
  for (auto& [id, st] : streams) {
    std::printf("summary stream=%d video_frames=%llu key_frames=%llu audio_frames=%llu video_bytes=%llu "
                "audio_bytes=%llu first_frame_ms=%lld\n",
                id, static_cast<unsigned long long>(st.videoFrames), static_cast<unsigned long long>(st.keyFrames),
                static_cast<unsigned long long>(st.audioFrames), static_cast<unsigned long long>(st.videoBytes),
                static_cast<unsigned long long>(st.audioBytes), static_cast<long long>(st.firstFrameMs));
    if (st.videoFrames + st.audioFrames == 0) all = false;
    if (!o.saveDir.empty()) {
      // Two separate statements, so that a failure of the video file does not leave the audio file
      // unclosed.
      if (!CloseSaved(st.videoFile, st.saveBase + ".video")) failed = true;
      if (!CloseSaved(st.audioFile, st.saveBase + ".audio")) failed = true;
    }
  }
  std::fflush(stdout);
  // The control lets go of the sink first, then main drops its own references, and COM is shut
  // down last, when no interface pointer is in use any more.
  if (cp) {
    cp->Unadvise(cookie);
    cp->Release();
  }
  sink->Release();
  ctrl->Release();
  CoUninitialize();
  return all && !failed ? 0 : 1;
}
