// The cloud stand-in's answers, as the cloud reputation service gives them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace cloud_reply {

// The cloud's answer to a protocol-1 request ("/1"): one element that echoes the request's
// number, with one reply object per query, in query order; `rep` gives each query's raw
// reputation from the query's text.
inline std::string protocol1_reply(const std::string& body, const std::function<int(std::string_view)>& rep) {
    const std::size_t at = body.find("\"rid\":");
    const std::string rid = at == std::string::npos
                                ? "0"
                                : body.substr(at + 6, body.find_first_not_of("-0123456789", at + 6) - at - 6);
    std::string answers;
    const std::size_t queries = body.find("\"q\":[");
    for (std::size_t q = queries == std::string::npos ? queries : body.find('{', queries);
         q != std::string::npos;) {
        const std::size_t next = body.find("},{", q);
        const std::string_view query =
            std::string_view(body).substr(q, next == std::string::npos ? body.size() - q : next - q);
        answers += (answers.empty() ? "" : ",") + std::string("{\"rep\":") + std::to_string(rep(query)) + "}";
        q = next == std::string::npos ? next : next + 2;
    }
    return "[{\"ci\":{\"rid\":" + rid + ",\"rflag\":0},\"a\":[" + answers + "]}]";
}

}  // namespace cloud_reply
