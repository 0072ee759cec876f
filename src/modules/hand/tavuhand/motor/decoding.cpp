// tavuhand/motor/decoding.cpp: Motor's frame demultiplexer (_parse_single_frame),
// which hands a reply frame to the decoder of its kind, and the split of a byte
// string into frames at each frame head (_parse_response_data). The receive
// pass decodes through pass_decoder.hpp, which calls these only when a host
// replaced them.
#include "motor.hpp"
#include "pass_decoder.hpp"
#include "python_values.hpp"
#include "reply_data.hpp"

#include <vector>

#include "motorbus/frame_search.hpp"
#include "motorbus/reply.hpp"

namespace hand::tavuhand::motor {

namespace {

namespace mb = hand::motorbus;
using shared::bytes_span;
using shared::to_bytes;

nb::list parse_single_frame(nb::handle self, nb::handle frame_data) {
    nb::bytes frame = pg::byte_string(frame_data, "frame_data");
    nb::list result;
    try {
        auto header = mb::decode_reply_header(bytes_span(frame));
        if (!header || header->kind == mb::ReplyKind::none) return result;
        nb::bytes payload = to_bytes(header->payload);
        nb::int_ device_id(header->device_id);
        nb::object decoder = self.attr(shared::kReplyDecoders[shared::reply_index(header->kind)]);
        if (header->kind == mb::ReplyKind::config)
            result.append(decoder(device_id, nb::int_(header->config_index), payload, frame));
        else
            result.append(decoder(device_id, payload, frame));
    } catch (nb::python_error& e) {
        if (!pg::ordinary(e)) throw;
        shared::logger().info("解析单个数据帧失败: " + pg::error_text(e));
    }
    return result;
}

nb::list parse_response_data(nb::handle self, nb::handle data_arg) {
    nb::bytes data = pg::byte_string(data_arg, "data");
    auto bytes = bytes_span(data);
    std::vector<std::size_t> heads;
    for (auto head = mb::find_head(bytes); head; head = mb::find_head(bytes, *head + 1)) heads.push_back(*head);
    nb::list result;
    for (std::size_t i = 0; i < heads.size(); ++i) {
        std::size_t end = i + 1 < heads.size() ? heads[i + 1] : bytes.size();
        nb::object records = self.attr("_parse_single_frame")(to_bytes(bytes.subspan(heads[i], end - heads[i])));
        for (nb::handle record : records) result.append(record);
    }
    return result;
}

}  // namespace

void add_decoding_members(nb::dict& members) {
    members["_parse_single_frame"] = pg::method(&parse_single_frame, "_parse_single_frame", pg::arg("frame_data"));
    members["_parse_response_data"] = pg::method(&parse_response_data, "_parse_response_data", pg::arg("data"));

    // The pass decoder tells Motor's own decoders from replaced ones by this
    // dict, which keeps the functions the class was made from.
    shared::g_motor_members = nb::object(members).release().ptr();
    shared::load_reply_layouts();
}

}  // namespace hand::tavuhand::motor
