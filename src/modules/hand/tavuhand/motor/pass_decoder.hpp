// tavuhand/motor/pass_decoder.hpp: turning the frames of one receive pass
// into Response records, as _parse_single_frame and the reply decoders would.
// Inline, because the pass (reassembly.cpp) runs it for every frame.
//
// While a decoder on the motor is still Motor's own, the reply record is built
// here directly from the decoded header, with the data dict layout the
// decoders use themselves (reply_data.hpp), so the record is the one the
// decoder makes. A decoder or frame demultiplexer that a subclass or the
// instance replaces is called instead.
#pragma once

#include "motor.hpp"
#include "python_values.hpp"
#include "reply_data.hpp"
#include "response_sink.hpp"

#include "motorbus/reply.hpp"

namespace hand::tavuhand::motor::shared {

namespace mb = hand::motorbus;

// Motor's own member functions, by name (the class dict's source, kept alive;
// set at load by decoding.cpp).
inline PyObject* g_motor_members = nullptr;

// Reply decoders by reply kind (info01 .. info06, then the configuration reply).
inline constexpr const char* kReplyDecoders[] = {
    "_parse_config_info_01_response", "_parse_config_info_02_response", "_parse_config_info_03_response",
    "_parse_config_info_04_response", "_parse_config_info_05_response", "_parse_config_info_06_response",
    "_parse_config_response"};

// The data dict Motor's own decoder of reply kind `index` makes for `h`: the
// layout the decoders use (reply_data.hpp), filled from the decoded header.
inline nb::object own_reply_data(int index, const mb::ReplyHeader& h) {
    int device = h.device_id;
    if (index != kConfigReply) return info_reply_data(index, device, h.payload);
    return config_reply_data(device, int(h.config_index), to_bytes(h.payload));
}

inline int reply_index(mb::ReplyKind kind) {
    return kind == mb::ReplyKind::config ? kConfigReply : int(kind) - int(mb::ReplyKind::info01);
}

// Turns the frames of one pass into responses, as _parse_single_frame and the
// reply decoders would, looking each decoder up on the motor once.
class PassDecoder {
public:
    PassDecoder(nb::handle self, pg::Logger& log) : self_(self), log_(log) {
        nb::object demux = self.attr("_parse_single_frame");
        if (!bound_to(demux, self, motor_member("_parse_single_frame"))) demux_ = demux;
    }

    // Calls emit(response, its kind) for each response the frame gives.
    template <typename Emit>
    void decode(const nb::bytes& frame, Emit&& emit) {
        if (demux_.is_valid()) {
            nb::object responses = demux_(frame);
            for (nb::handle response : responses) emit(response, nb::object(response.attr("type")));
            return;
        }
        nb::object response, kind;
        try {
            auto header = mb::decode_reply_header(bytes_span(frame));
            if (!header || header->kind == mb::ReplyKind::none) return;
            int index = reply_index(header->kind);
            Decoder& decoder = decoder_of(index);
            if (decoder.own) {
                if (!decoder.kind.is_valid())
                    decoder.kind = module().attr("ResponseType").attr(reply_kind_name(index));
                kind = decoder.kind;
                response = make_response(kind, own_reply_data(index, *header), frame);
            } else {
                nb::bytes payload = to_bytes(header->payload);
                nb::int_ device_id(header->device_id);
                response = header->kind == mb::ReplyKind::config
                    ? decoder.bound(device_id, nb::int_(header->config_index), payload, frame)
                    : decoder.bound(device_id, payload, frame);
            }
        } catch (nb::python_error& e) {
            if (!pg::ordinary(e)) throw;
            log_.info("解析单个数据帧失败: " + pg::error_text(e));
            return;
        }
        if (!kind.is_valid()) kind = response.attr("type");
        emit(response, kind);
    }

private:
    struct Decoder {
        bool resolved = false;
        bool own = false;
        nb::object bound;  // the replacement decoder, when not own
        nb::object kind;   // the ResponseType member, when own
    };

    static PyObject* motor_member(const char* name) {
        PyObject* member = PyDict_GetItemString(g_motor_members, name);
        return member ? member : Py_None;
    }

    Decoder& decoder_of(int index) {
        Decoder& d = decoders_[index];
        if (!d.resolved) {
            const char* name = kReplyDecoders[index];
            nb::object bound = self_.attr(name);
            d.own = bound_to(bound, self_, motor_member(name));
            if (!d.own) d.bound = bound;
            d.resolved = true;
        }
        return d;
    }

    nb::handle self_;
    pg::Logger& log_;
    nb::object demux_;  // a replacement _parse_single_frame
    Decoder decoders_[7];
};

}  // namespace hand::tavuhand::motor::shared
