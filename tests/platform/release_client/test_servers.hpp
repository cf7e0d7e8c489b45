#pragma once
// Stand-ins for the release server and a forward proxy, on 127.0.0.1 with certificates made at
// test time: a small HTTPS server whose answers each test scripts per path (status, length,
// pauses, a head that never comes), and a CONNECT proxy that relays and records.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace halvenor::test {

using namespace std::chrono_literals;

// A certificate authority made for one test, and server certificates it issues.
class TestCa {
 public:
  struct Leaf {
    std::string cert_pem;
    std::string key_pem;
  };

  TestCa() {
    key_ = EVP_EC_gen("P-256");
    if (key_ == nullptr) throw std::runtime_error("CA key");
    cert_ = make_cert(key_, nullptr, key_, "Halvenor Test CA", nullptr);
  }
  ~TestCa() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::string cert_pem() const { return pem(cert_); }

  // Writes the CA certificate to `path` and gives the path as text.
  std::string write(const std::filesystem::path& path) const {
    std::ofstream(path, std::ios::binary) << cert_pem();
    return path.string();
  }

  // A server certificate for the IP address `ip`.
  Leaf issue(const char* ip = "127.0.0.1") const {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) throw std::runtime_error("leaf key");
    X509* cert = make_cert(key, cert_, key_, "release server", ip);
    Leaf leaf{pem(cert), key_pem(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return leaf;
  }

 private:
  static X509* make_cert(EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key, const char* name,
                         const char* ip) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    static std::atomic<long> serial{1};
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, subject_key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    auto extend = [&](int nid, const std::string& value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      if (ext == nullptr) throw std::runtime_error("extension");
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    };
    if (ip == nullptr) {
      extend(NID_basic_constraints, "critical,CA:TRUE");
      extend(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      extend(NID_basic_constraints, "critical,CA:FALSE");
      extend(NID_subject_alt_name, std::string("IP:") + ip);
      extend(NID_ext_key_usage, "serverAuth");
    }
    extend(NID_subject_key_identifier, "hash");
    if (X509_sign(cert, issuer_key, EVP_sha256()) == 0) throw std::runtime_error("sign");
    return cert;
  }

  static std::string pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    return drain(bio);
  }
  static std::string key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return drain(bio);
  }
  static std::string drain(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

// A one-shot gate a server thread waits at until the test opens it (or the server stops).
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until open or until `stop` is set; true when opened.
  bool wait(const std::atomic<bool>& stop) {
    std::unique_lock lock(mutex_);
    while (!open_ && !stop) cv_.wait_for(lock, 20ms);
    return open_;
  }
  void reached() {
    std::lock_guard lock(mutex_);
    ++reached_;
    cv_.notify_all();
  }
  // Waits until a server thread has reached this gate; false after `limit`.
  bool await_reached(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return reached_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int reached_ = 0;
};

// One scripted answer.
struct Reply {
  int status = 200;
  std::string body;
  // Send "Content-Length" (else the body ends when the connection closes).
  bool declare_length = true;
  // A declared length other than the body's own.
  std::optional<std::uint64_t> declared_length = {};
  std::vector<std::string> headers = {};
  // Never send a head: the connection stays open until the server stops. Its `gate`, when
  // given, is reached once the request is in.
  bool silent = false;
  // Bytes of the body after which the server waits at `gate` (a second gate after `split_two`).
  std::optional<std::size_t> split = {};
  std::shared_ptr<Gate> gate = {};
  std::optional<std::size_t> split_two = {};
  std::shared_ptr<Gate> gate_two = {};
};

// Accepts connections on 127.0.0.1 until destroyed, one thread per connection.
class Listener {
 public:
  Listener() {
    // As in the console, a peer that hangs up is an error value, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0) {
      throw std::runtime_error("listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  virtual ~Listener() { stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_; }

 protected:
  void start() {
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // Must be called by the most derived destructor before its members go.
  void stop() {
    if (stopping_.exchange(true)) return;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
    ::close(fd_);
  }
  virtual void serve(int client) = 0;

  std::atomic<bool> stopping_{false};
  std::mutex mutex_;

  // Reads until the end of a request head; empty on failure.
  template <class ReadSome>
  std::string read_head(ReadSome read_some) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const int n = read_some(buffer, sizeof buffer);
      if (n <= 0) return {};
      head.append(buffer, static_cast<std::size_t>(n));
    }
    return head;
  }

  // Sleeps in small steps until `limit` or until the server stops.
  void idle(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!stopping_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      timeval timeout{10, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, client] {
        serve(client);
        ::close(client);
      });
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// The release server stand-in: GET only, one request per connection.
class HttpsServer : public Listener {
 public:
  // `handshake` false: accept connections but never start TLS.
  explicit HttpsServer(const TestCa::Leaf& leaf, bool handshake = true) : handshake_(handshake) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cert = BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size()));
    BIO* key = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
    X509* x509 = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    if (SSL_CTX_use_certificate(ctx_, x509) != 1 || SSL_CTX_use_PrivateKey(ctx_, pkey) != 1) {
      throw std::runtime_error("server certificate");
    }
    X509_free(x509);
    EVP_PKEY_free(pkey);
    BIO_free(cert);
    BIO_free(key);
    start();
  }
  ~HttpsServer() override {
    stop();
    SSL_CTX_free(ctx_);
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port()); }
  std::string base() const { return origin() + "/halvenor"; }

  void route(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(reply);
  }
  // The request heads received, in order.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The paths requested, in order.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const std::string& head : requests()) {
      const auto first = head.find(' ');
      const auto second = head.find(' ', first + 1);
      out.push_back(head.substr(first + 1, second - first - 1));
    }
    return out;
  }

 protected:
  void serve(int client) override {
    if (!handshake_) {
      idle(30s);
      return;
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) answer(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }

 private:
  void answer(SSL* ssl) {
    const std::string head = read_head([ssl](char* b, int n) { return SSL_read(ssl, b, n); });
    if (head.empty()) return;
    const auto first = head.find(' ');
    const auto second = head.find(' ', first + 1);
    const std::string path = head.substr(first + 1, second - first - 1);
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head);
      auto it = routes_.find(path);
      if (it == routes_.end()) {
        reply.status = 404;
      } else {
        reply = it->second;
      }
    }
    if (reply.silent) {
      if (reply.gate) reply.gate->reached();
      idle(30s);
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\nConnection: close\r\n";
    if (reply.declare_length) {
      out += "Content-Length: " + std::to_string(reply.declared_length.value_or(reply.body.size())) + "\r\n";
    }
    for (const std::string& header : reply.headers) out += header + "\r\n";
    out += "\r\n";
    if (!send(ssl, out)) return;
    std::size_t at = 0;
    auto send_until = [&](std::size_t end, const std::shared_ptr<Gate>& gate) {
      end = std::min(end, reply.body.size());
      if (!send(ssl, reply.body.substr(at, end - at))) return false;
      at = end;
      if (!gate) return true;
      gate->reached();
      return gate->wait(stopping_);
    };
    if (reply.split && !send_until(*reply.split, reply.gate)) return;
    if (reply.split_two && !send_until(*reply.split_two, reply.gate_two)) return;
    send_until(reply.body.size(), nullptr);
  }

  static bool send(SSL* ssl, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const int n = SSL_write(ssl, bytes.data() + at, static_cast<int>(std::min<std::size_t>(bytes.size() - at, 16384)));
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  SSL_CTX* ctx_ = nullptr;
  bool handshake_ = true;
  std::map<std::string, Reply> routes_;
  std::vector<std::string> requests_;
};

// A forward proxy that understands CONNECT only, relays both ways, and records request lines.
class ConnectProxy : public Listener {
 public:
  ConnectProxy() { start(); }
  ~ConnectProxy() override { stop(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::vector<std::string> request_lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void serve(int client) override {
    const std::string head = read_head([client](char* b, int n) { return static_cast<int>(::recv(client, b, n, 0)); });
    if (head.empty()) return;
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    }
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    const std::string target = line.substr(first + 1, second - first - 1);
    const auto colon = target.rfind(':');
    if (line.rfind("CONNECT ", 0) != 0 || colon == std::string::npos) return;
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
    ::inet_pton(AF_INET, target.substr(0, colon).c_str(), &address.sin_addr);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(upstream);
      return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (::send(client, ok.data(), ok.size(), MSG_NOSIGNAL) < 0) {
      ::close(upstream);
      return;
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buffer[16384];
    while (!stopping_) {
      if (::poll(fds, 2, 20) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0 || ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) closed = true;
      }
      if (closed) break;
    }
    ::close(upstream);
  }

 private:
  std::vector<std::string> lines_;
};

}  // namespace halvenor::test
