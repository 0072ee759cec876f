// hand.utils.hand_tables: the vocabulary both hand models share (hand models,
// sides, fingers, joints, gestures), the configuration record of every hand
// model, and the URDF joint-name and finger/joint id tables derived from them.
//
// The tables below are the only place the hand models are described; the
// module turns them into Python enumerations, records, lists and dicts at load.
// Functions read HAND_CONFIGS and the joint lists from the module when they
// run, so a host that changes or extends them is served by every lookup.
#include "pyglue/finite.hpp"
#include "pyglue/pyglue.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace nb = nanobind;
namespace pg = hand::pyglue;
using namespace nb::literals;

namespace {

// Every function below re-imports the module through tables() under this name and reads its
// attributes when it runs, not the values built at load, so this string must stay the module's
// import path.
constexpr const char* kModule = "hand.utils.hand_tables";

// ---------------------------------------------------------------------------
// The data.

struct Member {
    // The enumeration member name, as Python code spells it (HandType.TAVU).
    const char* name;
    // The member's string value; FingerType values also become the middle part of URDF joint
    // names.
    const char* value;
};

// Each name here must match the hand_type and shares texts in kHands, since the init looks them up
// with hand_type_enum.attr.
constexpr Member kHandTypes[] = {
    {"VELMORAN", "VelmoranHand"},   {"VELMORAN_16", "VelmoranHand16"},
    {"TAVU", "TavuHand"},           {"TAVU_16", "TavuHand16"},
    {"WRIST", "Wrist"},             {"VELMORAN_WITH_WRIST", "VelmoranHandWithWrist"},
    {"TAVU_WITH_WRIST", "TavuHandWithWrist"},
};
// side_prefix tells only "left" apart, so passing "double" as a side to the generators yields
// right-side names.
constexpr Member kHandSides[] = {{"RIGHT", "right"}, {"LEFT", "left"}, {"DOUBLE", "double"}};
// This order is the finger order of every finger list, hence of the finger ids.
constexpr Member kFingerTypes[] = {
    {"THUMB", "thumb"}, {"INDEX", "index"}, {"MIDDLE", "middle"}, {"RING", "ring"}, {"LITTLE", "little"},
};
// The fixed joint vocabulary; each value is the name of the joint record at the
// same position in STANDARD_JOINTS / THUMB_16_JOINTS.
constexpr Member kJointTypes[] = {
    {"JOINT_1", "MCP_1"}, {"JOINT_2", "MCP_2"}, {"JOINT_3", "PIP"}, {"JOINT_4", "DIP"},
};
// Built as an enumeration like the others; nothing else in this module reads these members.
constexpr Member kGestureTypes[] = {
    {"OPEN_HAND", "张开手"}, {"CLOSED_FIST", "握拳"}, {"POINT", "指点"}, {"THUMBS_UP", "点赞"},
};

// One enumeration to build: members points into one of the constexpr member arrays above, and doc
// becomes its docstring.
struct EnumDef {
    const char* name;
    const char* doc;
    std::span<const Member> members;
};

// HandType, FingerType and JointType must be created here, since the init fetches them right after
// this loop.
constexpr EnumDef kEnums[] = {
    {"HandType", "手部类型枚举", kHandTypes},
    {"HandSide", "手部侧边枚举", kHandSides},
    {"FingerType", "手指类型枚举", kFingerTypes},
    {"JointType", "关节类型枚举（向后兼容）", kJointTypes},
    {"GestureType", "手势类型枚举", kGestureTypes},
};

// joint_id counts from 0 within a finger; urdf_name adds one, so joint_id 2 ends a name in
// "_joint_3".
struct JointDef {
    const char* name;
    const char* display_name;
    int joint_id;
    bool is_thumb_only;
};

// Shared by value in the lists below; each list entry still becomes a separate Python record, so
// the same definition yields several equal objects.
constexpr JointDef kMcp1{"MCP_1", "掌指关节侧摆", 0, false};
constexpr JointDef kMcp2{"MCP_2", "掌指关节旋转", 1, false};
constexpr JointDef kPip{"PIP", "近端指间关节", 2, false};

// Only the WRIST_JOINTS list uses these; the URDF tables make their own wrist records from
// HandConfig.wrist_joints.
constexpr JointDef kWristJoints[] = {{"WRIST_1", "手腕关节1", 0, false}, {"WRIST_2", "手腕关节2", 1, false}};
constexpr JointDef kStandardJoints[] = {kMcp1, kMcp2, kPip};
// THUMB_16_JOINTS and ALL_FINGERS_16_JOINTS differ only in the is_thumb_only flag of DIP.
constexpr JointDef kThumb16Joints[] = {kMcp1, kMcp2, kPip, {"DIP", "远端指间关节", 3, true}};
constexpr JointDef kAllFingers16Joints[] = {kMcp1, kMcp2, kPip, {"DIP", "远端指间关节", 3, false}};

// name is the module attribute the built list is stored under.
struct JointListDef {
    const char* name;
    std::span<const JointDef> joints;
};

// Every entry becomes a record of its own, also where two lists hold equal ones.
constexpr JointListDef kJointLists[] = {
    {"WRIST_JOINTS", kWristJoints},
    {"STANDARD_JOINTS", kStandardJoints},
    {"THUMB_16_JOINTS", kThumb16Joints},
    {"ALL_FINGERS_16_JOINTS", kAllFingers16Joints},
};

// Where a hand model's finger list comes from.
enum class Fingers {
    kStandard,  // create_standard_finger_configs(STANDARD_JOINTS)
    kThumb16,   // create_standard_finger_configs(THUMB_16_JOINTS)
    kTavu16,    // create_tavu16_finger_configs()
    kShared,    // the very finger list of another model (`shares`)
    kNone,      // no fingers
};

// One row of HAND_CONFIGS; wrist_joints of zero leaves the argument out, so the record's own
// default of 0 applies.
struct HandDef {
    const char* hand_type;
    Fingers fingers;
    int wrist_joints;
    // A HandType member name, set only on kShared rows; the init's second pass copies that model's
    // finger list object.
    const char* shares = nullptr;
};

// HAND_CONFIGS in key order. Models with the same layout get finger lists and
// finger records of their own; the wrist-mounted ones share their hand's list.
constexpr HandDef kHands[] = {
    {"VELMORAN", Fingers::kStandard, 0},
    {"VELMORAN_16", Fingers::kThumb16, 0},
    {"TAVU", Fingers::kStandard, 0},
    {"TAVU_16", Fingers::kTavu16, 0},
    {"WRIST", Fingers::kNone, 2},
    {"VELMORAN_WITH_WRIST", Fingers::kShared, 2, "VELMORAN"},
    {"TAVU_WITH_WRIST", Fingers::kShared, 2, "TAVU"},
};

// JOINT_ID_TO_TYPE / JOINT_TYPE_TO_ID: the joint id is the position. JOINT_4
// has no id in these older tables.
constexpr const char* kJointTypeById[] = {"JOINT_1", "JOINT_2", "JOINT_3"};

// Names of the records get_joint_type_from_id makes, by joint id.
constexpr const char* kJointNameById[] = {"MCP_1", "MCP_2", "PIP"};

// ---------------------------------------------------------------------------
// Helpers.

nb::module_ tables() { return nb::module_::import_(kModule); }


// [[noreturn]] lets callers such as finger_joint_from_urdf_joint end without a return statement
// after it; Python sees a ValueError.
[[noreturn]] void value_error(const std::string& message) { throw nb::value_error(message.c_str()); }

// PySequence_Contains is Python's `key in mapping`, which checks a dict's keys; -1 means the check
// itself raised, for example on an unhashable key, and that pending error is rethrown.
bool has_key(nb::handle mapping, nb::handle key) {
    int found = PySequence_Contains(mapping.ptr(), key.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

// Integer arguments: any real number, truncated toward zero.
std::int64_t int_arg(nb::handle value, const char* arg) {
    // The type check comes first, so a string fails as a type error before the finiteness check
    // runs; a bool passes as a number.
    if (!pg::is_real(value)) pg::raise_type(value, arg, "int");
    pg::finite_real(value, arg);  // NaN and infinity name no entry
    return pg::integer(value, arg);
}

// The index lookups answer with an integer (or None as found); another number
// is truncated, anything else refused.
nb::object index_result(nb::object value) {
    // Ints and None pass unchanged; a float stored in a table such as 2.9 goes through int() and
    // becomes 2, and nb::steal takes over the new reference.
    if (value.is_none() || PyLong_Check(value.ptr())) return value;
    if (!pg::is_real(value)) pg::raise_type(value, "return value", "int");
    PyObject* whole = PyNumber_Long(value.ptr());
    if (!whole) throw nb::python_error();
    return nb::steal(whole);
}

// Positional call in field order of the JointConfig record made in the init; the flag becomes a
// Python bool.
nb::object make_joint(nb::handle m, nb::handle name, nb::handle display_name, nb::handle joint_id,
                      bool is_thumb_only) {
    return m.attr("JointConfig")(name, display_name, joint_id, nb::bool_(is_thumb_only));
}

// "left" when the side, lower-cased, is "left"; every other text is "right".
std::string side_prefix(nb::handle hand_side) {
    // Calls the text's lower(), so "LEFT" and "Left" give "left"; callers check the side with
    // pg::text before this call.
    return nb::str(hand_side.attr("lower")()).equal(nb::str("left")) ? "left" : "right";
}

nb::str urdf_name(const std::string& prefix, nb::handle finger_type, nb::handle joint) {
    // For "right", FingerType.INDEX (value "index") and the PIP record (joint_id 2) this yields
    // "right_index_joint_3".
    return nb::str("{}_{}_joint_{}").format(prefix, finger_type.attr("value"),
                                            joint.attr("joint_id") + nb::int_(1));
}

// Reads HAND_CONFIGS from the module at call time and returns the stored record itself, so changes
// a caller makes to it are seen by every later lookup.
nb::object hand_config(nb::handle m, nb::handle hand_type) {
    nb::object configs = m.attr("HAND_CONFIGS");
    if (!has_key(configs, hand_type)) value_error("不支持的手型: " + pg::str_of(hand_type));
    return configs[hand_type];
}

// ---------------------------------------------------------------------------
// Records: JointConfig compares by name (with strings too) but hashes all four
// fields, as the frozen dataclass does by itself once __eq__ is its own.

nb::object joint_eq(nb::handle self, nb::handle other) {
    nb::object name = self.attr("name");
    // A plain string compares to the joint's name, so a PIP record == "PIP" is True; any object
    // with a name attribute is compared by that name, and anything else gives False.
    if (PyUnicode_Check(other.ptr())) return nb::bool_(name.equal(other));
    if (pg::has_attr(other, "name")) return nb::bool_(name.equal(other.attr("name")));
    return nb::bool_(false);
}

nb::object joint_str(nb::handle self) { return self.attr("name"); }

nb::object finger_joint_count(nb::handle self) {
    // The length of the finger's joint list, which for the sharing models is the very list of the
    // model they share with.
    return nb::int_(nb::len(nb::object(self.attr("joint_configs"))));
}

nb::object finger_joint_by_id(nb::handle self, nb::handle joint_id) {
    // The id is converted before the search, so 1.9 finds joint 1; the first joint with that id
    // wins and None means no match.
    nb::int_ wanted(int_arg(joint_id, "joint_id"));
    for (nb::handle joint : self.attr("joint_configs"))
        if (joint.attr("joint_id").equal(wanted)) return nb::borrow(joint);
    return nb::none();
}

nb::object finger_joint_by_name(nb::handle self, nb::handle joint_name) {
    // The name goes through pg::text before the search; the first joint with an equal name is
    // returned, None if there is none.
    pg::text(joint_name, "joint_name");
    for (nb::handle joint : self.attr("joint_configs"))
        if (joint.attr("name").equal(joint_name)) return nb::borrow(joint);
    return nb::none();
}

nb::object hand_total_joint_count(nb::handle self) {
    // Sums each finger's get_joint_count, then adds wrist_joints: VELMORAN gives 5 × 3 = 15,
    // VELMORAN_16 gives 4 + 4 × 3 = 16, VELMORAN_WITH_WRIST 15 + 2 = 17 and WRIST 0 + 2 = 2.
    nb::object total = nb::int_(0);
    for (nb::handle finger : self.attr("finger_configs")) total = total + finger.attr("get_joint_count")();
    return total + self.attr("wrist_joints");
}

nb::object hand_finger_config(nb::handle self, nb::handle finger_type) {
    // Compared with ==, so the first finger of that type wins; None when the model lacks it, as
    // for WRIST with its empty finger list.
    for (nb::handle finger : self.attr("finger_configs"))
        if (finger.attr("finger_type").equal(finger_type)) return nb::borrow(finger);
    return nb::none();
}

nb::list hand_all_joint_configs(nb::handle self) {
    // A new flat list in finger order, then joint order; wrist joints are absent since the model
    // holds no records for them.
    nb::list joints;
    for (nb::handle finger : self.attr("finger_configs"))
        for (nb::handle joint : finger.attr("joint_configs")) joints.append(joint);
    return joints;
}

// ---------------------------------------------------------------------------
// Finger lists of a hand model.

nb::list standard_finger_configs(nb::handle m, nb::handle thumb_joints) {
    // Only an exact list is taken; a subclass or tuple is refused with a type error.
    if (!PyList_CheckExact(thumb_joints.ptr())) pg::raise_type(thumb_joints, "thumb_joints", "list");
    nb::object finger_config = m.attr("FingerConfig");
    nb::object standard = m.attr("STANDARD_JOINTS");
    nb::list fingers;
    bool thumb = true;
    for (nb::handle finger_type : m.attr("FingerType")) {
        // The thumb gets thumb_joints and the other four fingers get STANDARD_JOINTS, both as the
        // same list objects, so finger records are new on each call while joint records are shared
        // with the module lists.
        fingers.append(finger_config(finger_type, thumb ? nb::borrow(thumb_joints) : standard));
        thumb = false;
    }
    return fingers;
}

nb::list tavu16_finger_configs(nb::handle m) {
    // The same layout as create_standard_finger_configs(THUMB_16_JOINTS), so TAVU_16 and
    // VELMORAN_16 get equal but separate finger lists.
    return standard_finger_configs(m, m.attr("THUMB_16_JOINTS"));
}

// ---------------------------------------------------------------------------
// Generators of the URDF and id tables.

nb::dict urdf_joint_mappings(nb::handle m, nb::handle hand_type, nb::handle hand_side) {
    // The side is checked before the model lookup, so a bad side is reported ahead of an unknown
    // model.
    pg::text(hand_side, "hand_side");
    nb::object config = hand_config(m, hand_type);
    std::string prefix = side_prefix(hand_side);
    nb::dict mapping;
    // Keys are inserted finger by finger, joint by joint, so the dict keeps the model's order with
    // the wrist joints last.
    for (nb::handle finger : config.attr("finger_configs")) {
        nb::object finger_type = finger.attr("finger_type");
        for (nb::handle joint : finger.attr("joint_configs"))
            mapping[urdf_name(prefix, finger_type, joint)] = nb::make_tuple(finger_type, joint);
    }
    // Wrist joints have no records in the hand model: each table gets new ones.
    std::int64_t wrist_joints = pg::integer(config.attr("wrist_joints"), "wrist_joints");
    // With wrist_joints 2 and "right" this adds "right_wrist_joint_1" -> (None, WRIST_1 with
    // joint_id 0) and "right_wrist_joint_2" -> (None, WRIST_2 with joint_id 1).
    for (std::int64_t i = 0; i < wrist_joints; ++i) {
        std::string number = std::to_string(i + 1);
        nb::object joint = make_joint(m, nb::str(("WRIST_" + number).c_str()),
                                      nb::str(("手腕关节" + number).c_str()), nb::int_(i), false);
        mapping[nb::str((prefix + "_wrist_joint_" + number).c_str())] = nb::make_tuple(nb::none(), joint);
    }
    return mapping;
}

nb::dict finger_joint_to_urdf_mapping(nb::handle m, nb::handle hand_type, nb::handle hand_side) {
    nb::dict swapped;
    // Each (finger type or None, joint record) pair becomes the key for its URDF name; the wrist
    // records are new, so a lookup needs a record equal and hash-equal to them.
    for (auto [name, pair] : urdf_joint_mappings(m, hand_type, hand_side)) swapped[pair] = name;
    return swapped;
}

nb::dict finger_name_mappings(nb::handle m, nb::handle hand_type, nb::handle hand_side) {
    pg::text(hand_side, "hand_side");
    nb::object config = hand_config(m, hand_type);
    std::string prefix = side_prefix(hand_side);
    nb::dict mapping;
    for (nb::handle finger : config.attr("finger_configs")) {
        nb::object finger_type = finger.attr("finger_type");
        nb::dict joints;
        for (nb::handle joint : finger.attr("joint_configs"))
            joints[joint.attr("name")] = urdf_name(prefix, finger_type, joint);
        // Keys are upper-cased finger values ("INDEX"), each holding joint name -> URDF name, such
        // as "MCP_1" -> "right_index_joint_1"; a repeated joint name within one finger keeps its
        // last URDF name.
        mapping[finger_type.attr("value").attr("upper")()] = joints;
    }
    return mapping;
}

nb::tuple finger_id_mappings(nb::handle m, nb::handle hand_type) {
    nb::object config = hand_config(m, hand_type);
    nb::dict id_to_type, type_to_id;
    // Finger ids are positions in the model's finger list, not in the enumeration; WRIST gives two
    // empty dicts and the sharing models the ids of the model they share with.
    std::int64_t position = 0;
    for (nb::handle finger : config.attr("finger_configs")) {
        nb::object finger_type = finger.attr("finger_type");
        nb::int_ id(position++);
        id_to_type[id] = finger_type;
        type_to_id[finger_type] = id;
    }
    return nb::make_tuple(id_to_type, type_to_id);
}

nb::tuple joint_id_mappings(nb::handle m, nb::handle hand_type, nb::handle finger_type) {
    nb::object config = hand_config(m, hand_type);
    // Uses the record's get_finger_config, so a model without that finger is a ValueError rather
    // than an empty table.
    nb::object finger = config.attr("get_finger_config")(finger_type);
    if (finger.is_none())
        value_error("手型 " + pg::str_of(hand_type) + " 不支持手指类型 " + pg::str_of(finger_type));
    nb::dict id_to_config, config_to_id;
    for (nb::handle joint : finger.attr("joint_configs")) {
        nb::object joint_id = joint.attr("joint_id");
        id_to_config[joint_id] = joint;
        config_to_id[joint] = joint_id;
    }
    return nb::make_tuple(id_to_config, config_to_id);
}

// ---------------------------------------------------------------------------
// Lookups.

nb::object finger_joint_from_urdf_joint(nb::handle name, nb::handle hand_type) {
    // Each side tried builds a full mapping, so a left-side name costs two builds; a wrist name
    // returns None with a newly made wrist record.
    pg::text(name, "urdf_joint_name");
    nb::module_ m = tables();
    // The side is read from the name itself: right-side names first.
    for (const char* side : {"right", "left"}) {
        nb::dict mapping = urdf_joint_mappings(m, hand_type, nb::str(side));
        if (mapping.contains(name)) return mapping[name];
    }
    value_error("无效的URDF关节名称: " + pg::str_of(name));
}

nb::str urdf_joint_name(nb::handle finger, nb::handle joint_config, nb::handle hand_side) {
    // No model is consulted: any finger with a value and any joint with a joint_id works, so
    // FingerType.RING, PIP and "left" give "left_ring_joint_3".
    pg::text(hand_side, "hand_side");
    return urdf_name(side_prefix(hand_side), finger, joint_config);
}

nb::object finger_type_from_id(nb::handle finger_id, nb::handle hand_type) {
    // The converted id must be a key of the model's id table: for VELMORAN 5 and -1 both raise,
    // and for WRIST every id does.
    nb::int_ id(int_arg(finger_id, "finger_id"));
    nb::object id_to_type = finger_id_mappings(tables(), hand_type)[0];
    if (!has_key(id_to_type, id)) value_error("无效的手指ID: " + pg::str_of(id));
    return id_to_type[id];
}

nb::object joint_config_from_id(nb::handle joint_id, nb::handle finger_type, nb::handle hand_type) {
    // Ids are looked up in that one finger's table: on TAVU_16 the thumb takes 3 (DIP) but the
    // index finger raises for 3.
    nb::int_ id(int_arg(joint_id, "joint_id"));
    nb::object id_to_config = joint_id_mappings(tables(), hand_type, finger_type)[0];
    if (!has_key(id_to_config, id)) value_error("无效的关节ID: " + pg::str_of(id));
    return id_to_config[id];
}

nb::object finger_index_in(nb::handle type_to_id, nb::handle finger) {
    // The finger must be a key of the given table; the id found goes through index_result.
    if (!has_key(type_to_id, finger)) value_error("无效的手指类型: " + pg::str_of(finger));
    return index_result(type_to_id[finger]);
}

nb::object finger_index(nb::handle finger, nb::handle hand_type) {
    // Builds the model's table anew on each call, so changes to HAND_CONFIGS are reflected.
    return finger_index_in(finger_id_mappings(tables(), hand_type)[1], finger);
}

nb::object joint_index_old(nb::handle joint) {
    // JOINT_TYPE_TO_ID is read live; JointType.JOINT_4 has no entry there, so it raises
    // ValueError.
    nb::object type_to_id = tables().attr("JOINT_TYPE_TO_ID");
    if (!has_key(type_to_id, joint)) value_error("无效的关节类型: " + pg::str_of(joint));
    return index_result(type_to_id[joint]);
}

[[noreturn]] void bad_standard_joint_id(std::int64_t id) {
    // The message names the range 0-2 of the three standard joint ids.
    value_error("无效的关节ID: " + std::to_string(id) + "，有效范围: 0-2");
}

nb::object joint_type_from_id(nb::handle joint_id) {
    std::int64_t id = int_arg(joint_id, "joint_id");
    // The range is the size of kJointNameById, 3; id 2 yields a new record named PIP whose display
    // name is the fixed prefix plus "2", equal by name to STANDARD_JOINTS[2] yet a different
    // object.
    if (id < 0 || id >= std::int64_t(std::size(kJointNameById))) bad_standard_joint_id(id);
    std::string number = std::to_string(id);
    return make_joint(tables(), nb::str(kJointNameById[id]), nb::str(("关节" + number).c_str()),
                      nb::int_(id), false);
}

nb::object joint_type_from_id_old(nb::handle joint_id) {
    std::int64_t id = int_arg(joint_id, "joint_id");
    // Reads the live table, but the error still names the range 0-2 whatever the table holds.
    nb::object id_to_type = tables().attr("JOINT_ID_TO_TYPE");
    nb::int_ key(id);
    if (!has_key(id_to_type, key)) bad_standard_joint_id(id);
    return id_to_type[key];
}

}  // namespace

// Built in dependency order: enumerations, the record types, the joint lists, HAND_CONFIGS (which
// needs all three), then the velmoran tables made from HAND_CONFIGS.
NB_MODULE(hand_tables, m) {
    m.doc() = "Hand models, sides, fingers, joints and gestures; the configuration of every hand "
              "model; URDF joint names and finger and joint ids.";

    for (const EnumDef& e : kEnums) {
        std::vector<std::pair<std::string, nb::object>> members;
        for (const Member& member : e.members) members.emplace_back(member.name, nb::str(member.value));
        // Each enumeration gets string values and "Enum" as its base.
        pg::make_enum(m, e.name, members, "Enum", e.doc);
    }
    nb::object hand_type_enum = m.attr("HandType");
    nb::object finger_type_enum = m.attr("FingerType");
    nb::object joint_type_enum = m.attr("JointType");

    // --- records
    nb::dict joint_members;
    joint_members["__eq__"] = pg::method(&joint_eq, "__eq__", pg::arg("other"));
    joint_members["__str__"] = pg::method(&joint_str, "__str__");
    // Only JointConfig is frozen; FingerConfig and HandConfig must stay mutable because the second
    // HAND_CONFIGS pass assigns finger_configs after construction.
    pg::make_record(m, "JointConfig",
                    {{"name"}, {"display_name"}, {"joint_id"}, {"is_thumb_only", nb::bool_(false)}},
                    /*frozen=*/true, joint_members, "关节配置类");

    nb::dict finger_members;
    finger_members["get_joint_count"] = pg::method(&finger_joint_count, "get_joint_count");
    finger_members["get_joint_by_id"] = pg::method(&finger_joint_by_id, "get_joint_by_id", pg::arg("joint_id"));
    finger_members["get_joint_by_name"] =
        pg::method(&finger_joint_by_name, "get_joint_by_name", pg::arg("joint_name"));
    pg::make_record(m, "FingerConfig", {{"finger_type"}, {"joint_configs"}}, false, finger_members,
                    "手指配置类");

    nb::dict hand_members;
    hand_members["get_total_joint_count"] = pg::method(&hand_total_joint_count, "get_total_joint_count");
    hand_members["get_finger_config"] =
        pg::method(&hand_finger_config, "get_finger_config", pg::arg("finger_type"));
    hand_members["get_all_joint_configs"] = pg::method(&hand_all_joint_configs, "get_all_joint_configs");
    // wrist_joints defaults to 0, which the HAND_CONFIGS loop relies on for rows without wrist
    // joints.
    pg::make_record(m, "HandConfig", {{"hand_type"}, {"finger_configs"}, {"wrist_joints", nb::int_(0)}},
                    false, hand_members, "手型配置类");

    // --- joint lists
    for (const JointListDef& list : kJointLists) {
        nb::list joints;
        for (const JointDef& j : list.joints)
            joints.append(make_joint(m, nb::str(j.name), nb::str(j.display_name), nb::int_(j.joint_id),
                                     j.is_thumb_only));
        m.attr(list.name) = joints;
    }

    // Resolves the module through tables() on each call, so a host that rebinds STANDARD_JOINTS is
    // served.
    m.def("create_standard_finger_configs",
          [](nb::handle thumb_joints) { return standard_finger_configs(tables(), thumb_joints); },
          pg::arg("thumb_joints"),
          "Five new finger records in finger order: the thumb with `thumb_joints`, the other "
          "fingers with STANDARD_JOINTS.");
    m.def("create_tavu16_finger_configs", []() { return tavu16_finger_configs(tables()); },
          "Five new finger records: the thumb with THUMB_16_JOINTS, the other fingers with "
          "STANDARD_JOINTS.");

    // --- HAND_CONFIGS
    nb::object hand_config_type = m.attr("HandConfig");
    nb::dict configs;
    // First pass: one record per model, with an empty placeholder list for the sharing models.
    for (const HandDef& hand : kHands) {
        nb::object fingers;
        switch (hand.fingers) {
            case Fingers::kStandard: fingers = standard_finger_configs(m, m.attr("STANDARD_JOINTS")); break;
            case Fingers::kThumb16: fingers = standard_finger_configs(m, m.attr("THUMB_16_JOINTS")); break;
            case Fingers::kTavu16: fingers = tavu16_finger_configs(m); break;
            case Fingers::kShared:  // set below, once the model it shares with is in place
            case Fingers::kNone: fingers = nb::list(); break;
        }
        nb::object hand_type = hand_type_enum.attr(hand.hand_type);
        configs[hand_type] = hand.wrist_joints
            ? hand_config_type("hand_type"_a = hand_type, "finger_configs"_a = fingers,
                               "wrist_joints"_a = hand.wrist_joints)
            : hand_config_type("hand_type"_a = hand_type, "finger_configs"_a = fingers);
    }
    // Second pass, after every model exists, so the order of kHands does not matter; the sharing
    // model gets the very list object, so a finger added to VELMORAN also appears in
    // VELMORAN_WITH_WRIST.
    for (const HandDef& hand : kHands) {
        if (!hand.shares) continue;
        nb::object shared = configs[hand_type_enum.attr(hand.shares)];
        nb::object config = configs[hand_type_enum.attr(hand.hand_type)];
        config.attr("finger_configs") = shared.attr("finger_configs");
    }
    m.attr("HAND_CONFIGS") = configs;

    // --- generators and the velmoran tables built with them
    nb::object velmoran = hand_type_enum.attr("VELMORAN");
    m.def("generate_urdf_joint_mappings",
          [](nb::handle hand_type, nb::handle hand_side) { return urdf_joint_mappings(tables(), hand_type, hand_side); },
          pg::arg("hand_type"), pg::arg_default("hand_side", "right"),
          "URDF joint name -> (finger type or None, joint record) of a hand model and side: the "
          "finger joints in order, then the wrist joints.");
    m.def("generate_finger_joint_to_urdf_mapping",
          [](nb::handle hand_type, nb::handle hand_side) {
              return finger_joint_to_urdf_mapping(tables(), hand_type, hand_side);
          },
          pg::arg("hand_type"), pg::arg_default("hand_side", "right"),
          "(finger type or None, joint record) -> URDF joint name of a hand model and side.");
    m.def("generate_finger_name_mappings",
          [](nb::handle hand_type, nb::handle hand_side) { return finger_name_mappings(tables(), hand_type, hand_side); },
          pg::arg("hand_type"), pg::arg_default("hand_side", "right"),
          "Upper-case finger name -> (joint name -> URDF joint name), for gesture snapshots; no wrist joints.");
    m.def("generate_finger_id_mappings",
          [](nb::handle hand_type) { return finger_id_mappings(tables(), hand_type); }, pg::arg("hand_type"),
          "(finger id -> finger type, finger type -> finger id) of a hand model.");
    m.def("generate_joint_id_mappings",
          [](nb::handle hand_type, nb::handle finger_type) {
              return joint_id_mappings(tables(), hand_type, finger_type);
          },
          pg::arg("hand_type"), pg::arg("finger_type"),
          "(joint id -> joint record, joint record -> joint id) of one finger of a hand model.");

    // Each table without a side suffix is the right-side table itself.
    struct SidedTable {
        const char* name;
        nb::dict (*generate)(nb::handle, nb::handle, nb::handle);
    };
    // Built from the module under construction at load, so these tables hold HAND_CONFIGS as it
    // stands then; later changes reach only the generator functions.
    const SidedTable sided_tables[] = {
        {"URDF_JOINT_TO_FINGER_JOINT", &urdf_joint_mappings},
        {"FINGER_JOINT_TO_URDF_JOINT", &finger_joint_to_urdf_mapping},
        {"FINGER_NAME_TO_URDF_JOINT", &finger_name_mappings},
    };
    for (const SidedTable& table : sided_tables) {
        std::string name = table.name;
        nb::dict right = table.generate(m, velmoran, nb::str("right"));
        m.attr((name + "_RIGHT").c_str()) = right;
        m.attr((name + "_LEFT").c_str()) = table.generate(m, velmoran, nb::str("left"));
        m.attr(table.name) = right;
    }
    // FINGER_ID_TO_TYPE and FINGER_TYPE_TO_ID are likewise fixed at load for VELMORAN.
    nb::tuple finger_ids = finger_id_mappings(m, velmoran);
    m.attr("FINGER_ID_TO_TYPE") = finger_ids[0];
    m.attr("FINGER_TYPE_TO_ID") = finger_ids[1];
    nb::dict joint_id_to_type, joint_type_to_id;
    // JOINT_1 to JOINT_3 get ids 0 to 2 by position; JOINT_4 is left out.
    for (std::size_t id = 0; id < std::size(kJointTypeById); ++id) {
        nb::object joint = joint_type_enum.attr(kJointTypeById[id]);
        joint_id_to_type[nb::int_(id)] = joint;
        joint_type_to_id[joint] = nb::int_(id);
    }
    m.attr("JOINT_ID_TO_TYPE") = joint_id_to_type;
    m.attr("JOINT_TYPE_TO_ID") = joint_type_to_id;

    // --- lookups
    m.def("get_hand_config", [](nb::handle hand_type) { return hand_config(tables(), hand_type); },
          pg::arg("hand_type"), "The configuration record of a hand model (the one HAND_CONFIGS holds).");
    m.def("get_urdf_joint_mapping",
          [](nb::handle hand_type, nb::handle hand_side) { return urdf_joint_mappings(tables(), hand_type, hand_side); },
          pg::arg_default("hand_type", velmoran), pg::arg_default("hand_side", "right"),
          "A new URDF joint name -> (finger type or None, joint record) mapping.");
    m.def("get_finger_name_mapping",
          [](nb::handle hand_type, nb::handle hand_side) { return finger_name_mappings(tables(), hand_type, hand_side); },
          pg::arg_default("hand_type", velmoran), pg::arg_default("hand_side", "right"),
          "A new upper-case finger name -> (joint name -> URDF joint name) mapping.");
    m.def("get_finger_joint_from_urdf_joint", &finger_joint_from_urdf_joint, pg::arg("urdf_joint_name"),
          pg::arg_default("hand_type", velmoran),
          "(finger type or None, joint record) behind a URDF joint name of either side.");
    m.def("get_urdf_joint_name", &urdf_joint_name, pg::arg("finger"), pg::arg("joint_config"),
          pg::arg_default("hand_side", "right"), "The URDF joint name of a finger joint, by the naming rule alone.");
    m.def("get_finger_type_from_id", &finger_type_from_id, pg::arg("finger_id"),
          pg::arg_default("hand_type", velmoran), "The finger type of a finger id of a hand model.");
    m.def("get_joint_config_from_id", &joint_config_from_id, pg::arg("joint_id"), pg::arg("finger_type"),
          pg::arg_default("hand_type", velmoran), "The joint record of a joint id of one finger of a hand model.");
    m.def("get_finger_index", &finger_index, pg::arg("finger"), pg::arg_default("hand_type", velmoran),
          "The finger id of a finger type of a hand model.");
    // Unlike get_finger_index, this one reads the module-level FINGER_TYPE_TO_ID built at load.
    m.def("get_finger_index_old",
          [](nb::handle finger) { return finger_index_in(tables().attr("FINGER_TYPE_TO_ID"), finger); },
          pg::arg("finger"), "The finger id of a finger type of the velmoran hand (0 to 4).");
    // Reads joint_id from any object that has one and returns it through index_result.
    m.def("get_joint_index", [](nb::handle joint_config) { return index_result(joint_config.attr("joint_id")); },
          pg::arg("joint_config"), "The joint id of a joint record.");
    m.def("get_joint_index_old", &joint_index_old, pg::arg("joint"),
          "The joint id of a JointType member (0 to 2).");
    m.def("get_finger_type",
          [](nb::handle finger_id) {
              // HandType.VELMORAN is fetched from the module on each call rather than taken from
              // the load-time default.
              return finger_type_from_id(finger_id, tables().attr("HandType").attr("VELMORAN"));
          },
          pg::arg("finger_id"), "The finger type of a velmoran finger id (backward-compatible form).");
    m.def("get_joint_type_from_id", &joint_type_from_id, pg::arg("joint_id"),
          "A new joint record for a joint id 0 to 2 (backward-compatible form).");
    m.def("get_joint_type_from_id_old", &joint_type_from_id_old, pg::arg("joint_id"),
          "The JointType member of a joint id 0 to 2.");
}
