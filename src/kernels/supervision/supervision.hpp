// supervision/supervision.hpp: fixed facts of the velmoran hand's supervision:
// the fault code tables, the finger CAN id tables per hand side, the health
// score and the upper-case hex text of CAN ids in fault messages.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace hand::supervision {

// One member of a fault code enumeration.
struct Code {
    std::string_view name;
    int value;
};

// Hand error codes in definition order. The thousands digit groups them:
// 1 system and communication, 2 hardware, 3 finger, 4 motion, 5 configuration.
inline constexpr std::array<Code, 25> kErrorCodes{{
    {"ERROR_NONE", 0},
    {"FAULT_SYSTEM_INIT_FAILED", 1001},
    {"ERROR_CONNECTION_FAILED", 1002},
    {"ERROR_CONNECTION_LOST", 1003},
    {"ERROR_COMMUNICATION_TIMEOUT", 1004},
    {"ERROR_INVALID_STATE", 1005},
    {"ERROR_INVALID_PARAMETER", 1006},
    {"ERROR_HARDWARE_NOT_FOUND", 2001},
    {"ERROR_HARDWARE_INIT_FAILED", 2002},
    {"ERROR_CAN_BUS_ERROR", 2003},
    {"ERROR_MOTOR_ERROR", 2004},
    {"ERROR_SENSOR_ERROR", 2005},
    {"ERROR_FINGER_NOT_RESPONDING", 3001},
    {"ERROR_FINGER_INIT_FAILED", 3002},
    {"ERROR_FINGER_OVER_CURRENT", 3003},
    {"ERROR_FINGER_OVER_HEAT", 3004},
    {"ERROR_FINGER_ROPE_FAILED", 3005},
    {"ERROR_FINGER_SENSOR_FAILED", 3006},
    {"ERROR_MOTION_INVALID_TRAJECTORY", 4001},
    {"ERROR_MOTION_OUT_OF_RANGE", 4002},
    {"ERROR_MOTION_COLLISION_DETECTED", 4003},
    {"ERROR_MOTION_TIMEOUT", 4004},
    {"ERROR_CONFIG_READ_FAILED", 5001},
    {"ERROR_CONFIG_WRITE_FAILED", 5002},
    {"ERROR_CONFIG_INVALID", 5003},
}};

// Hand warning codes in definition order. The hundreds digit groups them:
// 1 connection, 2 electrical and thermal, 3 finger, 4 motion, 5 configuration.
inline constexpr std::array<Code, 15> kWarningCodes{{
    {"WARNING_NONE", 0},
    {"WARNING_CONNECTION_UNSTABLE", 101},
    {"WARNING_HEARTBEAT_SLOW", 102},
    {"WARNING_QUEUE_FULL", 103},
    {"WARNING_TEMPERATURE_HIGH", 201},
    {"WARNING_VOLTAGE_LOW", 202},
    {"WARNING_CURRENT_HIGH", 203},
    {"WARNING_FINGER_SLOW_RESPONSE", 301},
    {"WARNING_FINGER_POSITION_DRIFT", 302},
    {"WARNING_FINGER_TEMPERATURE_HIGH", 303},
    {"WARNING_MOTION_SLOW", 401},
    {"WARNING_MOTION_NEAR_LIMIT", 402},
    {"WARNING_MOTION_VELOCITY_HIGH", 403},
    {"WARNING_CONFIG_DEFAULT_USED", 501},
    {"WARNING_CONFIG_OUT_OF_RANGE", 502},
}};

// The two CAN ids under which every finger is heard.
enum class IdKind { status, angle };

// Finger id -> CAN id for the hand side "right" (fingers 0-4: status 0x101+i,
// angle 11+i), "left" (fingers 0-4: status 0x106+i, angle 16+i) or "double"
// (fingers 0-9: status 0x101+i, angle 11+i). nullopt for any other side.
std::optional<std::map<int, int>> can_id_table(std::string_view side, IdKind kind);

// Health of a hand: 100, minus 10 per finger that is not ready, 20 per active
// error and 5 per active warning, clamped to 0..100.
struct HealthCounts {
    std::int64_t fingers;
    std::int64_t ready_fingers;
    std::int64_t active_errors;
    std::int64_t active_warnings;
};
int health_score(const HealthCounts& counts);
// A score of at least this counts as healthy.
inline constexpr int kHealthyScore = 80;

// A value in upper-case hex without leading zeros: 0x10A -> "10A", 0 -> "0".
// Negative values keep their sign: -26 -> "-1A".
std::string upper_hex(std::int64_t value);

}  // namespace hand::supervision
