#pragma once
// A stand-in for Google's OAuth 2.0 token endpoint and user-info endpoint on 127.0.0.1, for tests.
//
//   POST /token                  form body; answers {"access_token": ..., "token_type": "Bearer", ...} when
//                                grant_type is "authorization_code" and a code is present, else 400
//                                {"error": "invalid_grant"}; or the scripted reply.
//   GET  /oauth2/v2/userinfo     answers the scripted user information as JSON when the request carries
//                                "Authorization: Bearer <the last issued access token>", else 401; or the
//                                scripted raw reply.
//   GET  /o/oauth2/auth          answers 200 "authorization page" (only so that a followed redirect lands).
//
// Every request is recorded. One connection at a time; each reply closes its connection.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors/errors.hpp"

namespace googlestub {

struct UserInfo {
    std::string id = "1000001";
    std::string email = "someone@example.test";
    std::optional<bool> verified_email = true;  // nullopt leaves the key out
    std::string name = "Some One";
    std::string given_name = "Some";
    std::string family_name = "One";
    std::string picture = "https://pictures.example.test/someone.png";
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json; charset=utf-8";
};

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as received
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::map<std::string, std::string> form;  // decoded form body (first value of each name)

    std::string Header(std::string_view name) const;  // case-insensitive; "" when absent
};

class Server {
  public:
    static errors::Result<std::unique_ptr<Server>> Start();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t Port() const { return port_; }
    std::string BaseURL() const;  // "http://127.0.0.1:<port>"
    std::string AuthURL() const { return BaseURL() + "/o/oauth2/auth"; }
    std::string TokenURL() const { return BaseURL() + "/token"; }
    std::string UserInfoURL() const { return BaseURL() + "/oauth2/v2/userinfo"; }

    // The profile returned by the user-info endpoint.
    void SetUserInfo(UserInfo info);
    // Replaces the token endpoint's answer (nullopt: back to the normal behaviour).
    void SetTokenReply(std::optional<Reply> reply);
    // Replaces the user-info endpoint's answer (nullopt: back to the normal behaviour).
    void SetUserInfoReply(std::optional<Reply> reply);

    // The access token issued by the last successful token request ("" before the first).
    std::string LastAccessToken() const;
    std::vector<RecordedRequest> Requests() const;
    // Requests whose path equals path.
    std::vector<RecordedRequest> Requests(std::string_view path) const;
    void ClearRequests();

  private:
    Server() = default;
    void serve();
    void handle(int fd);
    Reply answer(const RecordedRequest& request);

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    UserInfo user_info_;
    std::optional<Reply> token_reply_;
    std::optional<Reply> user_info_reply_;
    std::string last_token_;
    uint64_t issued_ = 0;
    std::vector<RecordedRequest> requests_;
};

// The JSON text of a profile as Google's user-info endpoint writes it.
std::string UserInfoJSON(const UserInfo& info);

}  // namespace googlestub
