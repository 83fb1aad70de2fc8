#include "rpc/xmlrpc.h"

namespace plindo::rpc {

Fault::Fault(int code, std::string fault_string) : Error(std::move(fault_string), "Fault"), code_(code) {}
std::exception_ptr Fault::rebuilt() const { throw NotImplementedError("rpc::Fault::rebuilt"); }
std::string make_secret() { throw NotImplementedError("rpc::make_secret"); }

struct Server::Impl {};
Server::Server(std::string, int, std::string) { throw NotImplementedError("rpc::Server"); }
Server::~Server() = default;
int Server::port() const { return 0; }
int Server::listen_fd() const { return -1; }
void Server::register_introspection() {}
void Server::register_instance(Dispatch) {}
void Server::handle_request() {}

ServerProxy::ServerProxy(std::string host, int port, std::string secret, std::string path)
    : host_(std::move(host)), port_(port), secret_(std::move(secret)), path_(std::move(path)) {}
ServerProxy::~ServerProxy() = default;
Node ServerProxy::call(const std::string&, const std::vector<Node>&) { throw NotImplementedError("rpc::ServerProxy::call"); }

}  // namespace plindo::rpc
