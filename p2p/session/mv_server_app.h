// A P2P server application: a server-mode node whose own object is
// "mvMonitorSvr", answering logins (392-byte reply, from a table of users),
// logouts, status queries for names it holds no peer of (error 10), calls
// and messages. Fixed-layout records (text mode off).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/session/mv_login_throttle.h"
#include "p2p/session/mv_node.h"

constexpr char kMvServerObjectName[] = "mvMonitorSvr";

// How a user's login proves the password.
enum class MvLoginProof { kPlain, kDigest, kEither };

MV_NODE_PARAM mvServerAppParam(const char* name, uint32_t server, uint32_t textMode, uint32_t peerMax = 32);

class CMVServerApp : public IMVNodeProc {
 public:
  explicit CMVServerApp(std::unique_ptr<ISessionSockets> sockets);
  virtual ~CMVServerApp();
  CMVServerApp(const CMVServerApp&) = delete;
  CMVServerApp& operator=(const CMVServerApp&) = delete;

  bool Start();
  // A user ending in '*' stands for every user that begins with the rest
  // (client instances name themselves with a random part).
  void AddUser(const std::string& user, const std::string& pass, MvLoginProof proof = MvLoginProof::kPlain);

  // Application behaviour.
  bool answerCalls = true;
  bool answerStatus = true;
  uint32_t peerMax = 32;  // peer table size
  bool digest = false;   // every login carries the password digest
  uint32_t expire = 40;  // Expire of the login reply
  uint32_t type = 7;     // Type of the login reply
  // Runs just before a login is answered.
  std::function<void()> beforeLoginAnswer;
  // Status answers for names the server holds no peer of (else error 10).
  std::map<std::string, MV_ADDR> statusAnswers;

  // Sends text as a one-way message from the server object to the logged-in
  // user's object ("Restart" makes a monitor instance log in again); the
  // node's code, 5 when no such user is logged in.
  uint32_t Notify(const std::string& user, const std::string& text);

  CMVNode& Node() { return *m_node; }
  uint32_t Self() const { return m_self; }

  int32_t OnReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t reply) override;
  int32_t OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t reply,
                       uint32_t param) override;

 protected:
  // Every request the application is asked, with its user, call or message
  // text (never a password).
  virtual void OnRequest(uint32_t /*method*/, const std::string& /*text*/, uint32_t /*peer*/) {}
  // The application's own log lines (the engine log unless overridden).
  virtual void Log(const std::string& line);

 private:
  struct User {
    std::string pass;
    MvLoginProof proof;
  };
  int32_t Login(const void* data, uint32_t size, uint32_t reply, uint32_t peer);
  bool Checks(const User& user, const char* pass, uint32_t peer);
  // The user's entry and its name in the table ("prefix*" for a prefix).
  const User* FindUser(const std::string& name, std::string* key = nullptr) const;

  std::unique_ptr<CMVNode> m_node;
  std::map<std::string, User> m_users;
  uint32_t m_self = 0;
  std::mutex m_throttleLock;
  CMVLoginThrottle m_throttle;
};

// A credentials file: one "user password" per line (the password is the rest
// of the line after the blanks that follow the user; a CR before the line
// end is dropped); empty lines and lines starting with '#' are skipped. The
// users, or nothing and the number of the first bad line in badLine.
struct MvCredential {
  std::string user;
  std::string pass;
};
std::vector<MvCredential> mvParseCredentials(std::string_view text, size_t* badLine);
// Reads and parses a credentials file through one buffer that is wiped
// afterwards; false when it cannot be read (badLine as above otherwise).
bool mvReadCredentials(const char* path, std::vector<MvCredential>* users, size_t* badLine);
