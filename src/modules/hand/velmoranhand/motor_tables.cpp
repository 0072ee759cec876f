// hand.velmoranhand.motor_tables: which motor drives which finger of the
// velmoran hand, for the right hand, the left hand and both, and the lookups
// over these tables. One motor per finger drives the finger's three joints;
// a finger motor's CAN id is its motor id.
//
// The tables below are the only description of the wiring; at load the module
// turns them into its four public dicts (the motor maps of each hand and the
// id-to-finger tables of each hand), and the lookups read those dicts from the
// module when they run, so a host that edits or replaces one is served.
#include "pyglue/pyglue.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace nb = nanobind;
namespace pg = hand::pyglue;

namespace {

constexpr const char* kModule = "hand.velmoranhand.motor_tables";

// ---------------------------------------------------------------------------
// The data.

struct FingerMotor {
    const char* finger;  // FingerType member
    int right;           // motor id on the right hand
    int left;            // motor id on the left hand
};

// Motor maps, in finger order.
constexpr FingerMotor kFingerMotors[] = {
    {"THUMB", 1, 6}, {"INDEX", 2, 7}, {"MIDDLE", 3, 8}, {"RING", 4, 9}, {"LITTLE", 5, 10},
};

// The joints a finger motor drives; JOINT_4 has no motor.
constexpr const char* kDrivenJoints[] = {"JOINT_1", "JOINT_2", "JOINT_3"};

struct MotorFinger {
    int motor_id;
    const char* finger;  // FingerType member; the joint is always JOINT_1
};

// Motor id -> finger, in ascending id order. The left table runs from the
// little finger to the thumb, so it is not the inverse of the left motor map
// (only the middle finger, id 8, maps back to itself); both are kept as the
// hand's tables hold them.
constexpr MotorFinger kRightIds[] = {{1, "THUMB"}, {2, "INDEX"}, {3, "MIDDLE"}, {4, "RING"}, {5, "LITTLE"}};
constexpr MotorFinger kLeftIds[] = {{6, "LITTLE"}, {7, "RING"}, {8, "MIDDLE"}, {9, "INDEX"}, {10, "THUMB"}};

// ---------------------------------------------------------------------------
// Helpers.

nb::module_ motor_tables() { return nb::module_::import_(kModule); }


bool has_key(nb::handle mapping, nb::handle key) {
    int found = PySequence_Contains(mapping.ptr(), key.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

// A finger or joint in the invalid-pair message: its enumeration value. A key
// that is no member (a plain text, say) has no value and shows as itself.
std::string value_text(nb::handle member) {
    return pg::str_of(pg::attr_or(member, "value", member));
}

// The side, type-checked and lower-cased as Python does it.
std::string lowered_side(nb::handle hand_side) {
    pg::text(hand_side, "hand_side");
    return nb::cast<std::string>(hand_side.attr("lower")());
}

// "double": a copy of the right table with every left entry written over it.
nb::dict merged(nb::handle right, nb::handle left) {
    PyObject* copy = PyDict_Copy(right.ptr());
    if (!copy) throw nb::python_error();
    nb::dict table = nb::steal<nb::dict>(copy);
    if (PyDict_Update(table.ptr(), left.ptr()) < 0) throw nb::python_error();
    return table;
}

// One of the module's pairs of tables, for a side: the left table for "left",
// both merged for "double", the right table for any other side. Both are read
// from the module on every call.
nb::object side_table(nb::handle m, const std::string& side, const char* right_name, const char* left_name) {
    nb::object right = m.attr(right_name);
    nb::object left = m.attr(left_name);
    if (side == "left") return left;
    if (side == "double") return merged(right, left);
    return right;
}

nb::object motor_map(nb::handle m, const std::string& side) {
    return side_table(m, side, "VELMORAN_MOTOR_MAP_RIGHT", "VELMORAN_MOTOR_MAP_LEFT");
}

nb::object id_table(nb::handle m, const std::string& side) {
    return side_table(m, side, "VELMORAN_MOTOR_ID_TO_FINGER_JOINT", "VELMORAN_MOTOR_ID_TO_FINGER_JOINT_LEFT");
}

nb::object finger_joint_from_motor_id(nb::handle m, std::int64_t motor_id, nb::handle hand_side) {
    nb::object table = id_table(m, lowered_side(hand_side));
    nb::int_ key(motor_id);
    if (!has_key(table, key)) throw nb::value_error(("无效的电机ID: " + std::to_string(motor_id)).c_str());
    return table[key];
}

// Ascending distinct motor ids of the entries whose key has `wanted` at `slot`
// (0: finger, 1: joint).
nb::object motor_ids_where(nb::handle wanted, std::size_t slot, nb::handle hand_side) {
    nb::object map = motor_map(motor_tables(), lowered_side(hand_side));
    nb::list ids;
    for (nb::handle item : map.attr("items")()) {
        nb::object key = item[0];
        if (nb::object(key[slot]).equal(wanted)) ids.append(item[1]);
    }
    nb::module_ builtins = nb::module_::import_("builtins");
    return builtins.attr("sorted")(builtins.attr("set")(ids));
}

nb::object get_motor_id(nb::handle finger, nb::handle joint, nb::handle hand_side) {
    std::string side = lowered_side(hand_side);
    if (side != "right" && side != "left" && side != "double")
        throw nb::value_error(("不支持的手部侧边: " + pg::str_of(hand_side)).c_str());
    nb::object map = motor_map(motor_tables(), side);
    nb::object key = nb::make_tuple(finger, joint);
    if (!has_key(map, key))
        throw nb::value_error(("无效的手指和关节组合: " + value_text(finger) + ", " + value_text(joint)).c_str());
    return map[key];
}

nb::list get_all_motor_ids(nb::handle hand_side) {
    std::string side = lowered_side(hand_side);
    nb::module_ m = motor_tables();
    nb::list ids;
    auto add_ids = [&ids](nb::handle table) {
        for (nb::handle id : table) ids.append(id);
    };
    if (side != "left") add_ids(m.attr("VELMORAN_MOTOR_ID_TO_FINGER_JOINT"));
    if (side == "left" || side == "double") add_ids(m.attr("VELMORAN_MOTOR_ID_TO_FINGER_JOINT_LEFT"));
    return ids;
}

// Fixed by the wiring, not read from the tables.
nb::list get_finger_can_ids(nb::handle hand_side) {
    std::string side = lowered_side(hand_side);
    nb::list ids;
    if (side != "left")
        for (const FingerMotor& f : kFingerMotors) ids.append(f.right);
    if (side == "left" || side == "double")
        for (const FingerMotor& f : kFingerMotors) ids.append(f.left);
    return ids;
}

nb::dict build_motor_map(nb::handle finger_type, nb::handle joint_type, int FingerMotor::*side) {
    nb::dict map;
    for (const FingerMotor& f : kFingerMotors)
        for (const char* joint : kDrivenJoints)
            map[nb::make_tuple(finger_type.attr(f.finger), joint_type.attr(joint))] = f.*side;
    return map;
}

nb::dict build_id_table(nb::handle finger_type, nb::handle joint_type, std::span<const MotorFinger> rows) {
    nb::dict table;
    for (const MotorFinger& row : rows)
        table[nb::int_(row.motor_id)] = nb::make_tuple(finger_type.attr(row.finger), joint_type.attr("JOINT_1"));
    return table;
}

}  // namespace

NB_MODULE(motor_tables, m) {
    m.doc() = "Velmoran手部电机映射表模块\n\n此模块包含Velmoran手部特有的电机ID映射表。";

    nb::module_ hand_tables = nb::module_::import_("hand.utils.hand_tables");
    nb::object finger_type = hand_tables.attr("FingerType");
    nb::object joint_type = hand_tables.attr("JointType");
    m.attr("FingerType") = finger_type;
    m.attr("JointType") = joint_type;

    m.attr("VELMORAN_MOTOR_MAP_RIGHT") = build_motor_map(finger_type, joint_type, &FingerMotor::right);
    m.attr("VELMORAN_MOTOR_MAP_LEFT") = build_motor_map(finger_type, joint_type, &FingerMotor::left);
    m.attr("VELMORAN_MOTOR_ID_TO_FINGER_JOINT") = build_id_table(finger_type, joint_type, kRightIds);
    m.attr("VELMORAN_MOTOR_ID_TO_FINGER_JOINT_LEFT") = build_id_table(finger_type, joint_type, kLeftIds);

    m.def("get_motor_id", &get_motor_id, pg::arg("finger"), pg::arg("joint"), pg::arg_default("hand_side", "right"),
          "获取电机ID");
    m.def("get_finger_joint_from_motor_id",
          [](nb::handle motor_id, nb::handle hand_side) {
              std::int64_t id = pg::integer(motor_id, "motor_id");
              return finger_joint_from_motor_id(motor_tables(), id, hand_side);
          },
          pg::arg("motor_id"), pg::arg_default("hand_side", "right"), "从电机ID获取手指和关节类型");
    m.def("get_all_motor_ids", &get_all_motor_ids, pg::arg_default("hand_side", "right"), "获取所有电机ID列表");
    m.def("get_finger_motor_ids",
          [](nb::handle finger, nb::handle hand_side) { return motor_ids_where(finger, 0, hand_side); },
          pg::arg("finger"), pg::arg_default("hand_side", "right"), "获取指定手指的所有电机ID");
    m.def("get_joint_motor_ids",
          [](nb::handle joint, nb::handle hand_side) { return motor_ids_where(joint, 1, hand_side); },
          pg::arg("joint"), pg::arg_default("hand_side", "right"), "获取指定关节类型的所有电机ID");
    m.def("get_finger_can_ids", &get_finger_can_ids, pg::arg_default("hand_side", "right"), "获取手指CAN ID列表");
    m.def("get_finger_from_can_id",
          [](nb::handle can_id, nb::handle hand_side) {
              std::int64_t id = pg::integer(can_id, "can_id");
              return nb::object(finger_joint_from_motor_id(motor_tables(), id, hand_side)[0]);
          },
          pg::arg("can_id"), pg::arg_default("hand_side", "right"), "从CAN ID获取手指类型");
    m.def("get_finger_from_motor_id",
          [](nb::handle motor_id, nb::handle hand_side) {
              std::int64_t id = pg::integer(motor_id, "motor_id");
              return nb::object(finger_joint_from_motor_id(motor_tables(), id, hand_side)[0]);
          },
          pg::arg("motor_id"), pg::arg_default("hand_side", "right"), "从电机ID获取手指类型");
}
