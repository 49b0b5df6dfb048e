// For the transports' tests against independent peers: test certificates made by the openssl command line,
// and a Python server run as a child process that prints its port as its first line and what it saw after.
// The client under test trusts the test CA through SSL_CERT_FILE, which OpenSSL's default verify paths
// honour, so the client code keeps using the system trust store.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace veyra::testpeer {

inline std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

// A CA, a leaf for node.test signed by it, one for other.test signed by it, and a leaf for node.test
// signed by a CA nobody trusts ("stranger").
class Certs {
 public:
  Certs() {
    char tmpl[] = "/tmp/veyra-testpeer-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string d = dir_;
    Run("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=veyra-test-ca -keyout ca.key -out ca.pem 2>/dev/null && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=unknown-ca -keyout rogue.key -out rogue.pem 2>/dev/null");
    Leaf("node", "node.test", "ca");
    Leaf("other", "other.test", "ca");
    Leaf("stranger", "node.test", "rogue");
  }
  ~Certs() { std::filesystem::remove_all(dir_); }
  Certs(const Certs&) = delete;
  Certs& operator=(const Certs&) = delete;
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Makes OpenSSL's default verify paths trust the test CA only, for the life of the object.
  struct Trust {
    explicit Trust(const Certs& certs) {
      ::setenv("SSL_CERT_FILE", certs.Path("ca.pem").c_str(), 1);
      ::setenv("SSL_CERT_DIR", certs.Path("no-such-dir").c_str(), 1);
    }
    ~Trust() {
      ::unsetenv("SSL_CERT_FILE");
      ::unsetenv("SSL_CERT_DIR");
    }
  };

 private:
  void Leaf(const std::string& name, const std::string& host, const std::string& ca) {
    Run("cd " + dir_ + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + host +
        " -keyout " + name + ".key -out " + name + ".csr 2>/dev/null && printf 'subjectAltName=DNS:" + host +
        "' > " + name + ".ext && openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
        ".key -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name + ".pem 2>/dev/null");
  }
  std::string dir_;
};

// `script` run by /usr/bin/python3 with `args`; its first output line is the port it listens on.
class PyServer {
 public:
  PyServer(const Certs& certs, std::string_view script, const std::vector<std::string>& args) {
    script_ = certs.Path("server-" + std::to_string(++serial()) + ".py");
    std::ofstream(script_) << script;
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::vector<char*> argv{const_cast<char*>("python3"), script_.data()};
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv("/usr/bin/python3", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
    port = static_cast<std::uint16_t>(std::atoi(Line().c_str()));
  }
  ~PyServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }
  PyServer(const PyServer&) = delete;
  PyServer& operator=(const PyServer&) = delete;

  // The next output line without its line end; "<eof>" when the server ended.
  std::string Line() {
    char buf[65536];
    if (!out_ || !std::fgets(buf, sizeof buf, out_)) return "<eof>";
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  std::uint16_t port = 0;

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }
  std::string script_;
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
};

}  // namespace veyra::testpeer
