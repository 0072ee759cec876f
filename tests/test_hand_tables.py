"""hand.utils.hand_tables: enumerations, configuration records, URDF and id tables, lookups."""
import pytest

from hand.utils import hand_tables as ht
from hand.utils.hand_tables import FingerType, HandType, JointConfig, JointType

FINGERS = ["thumb", "index", "middle", "ring", "little"]


# ---------------------------------------------------------------------------
# Enumerations


@pytest.mark.parametrize(
    "enum_name, doc, members",
    [
        ("HandType", "手部类型枚举", [
            ("VELMORAN", "VelmoranHand"), ("VELMORAN_16", "VelmoranHand16"), ("TAVU", "TavuHand"),
            ("TAVU_16", "TavuHand16"), ("WRIST", "Wrist"), ("VELMORAN_WITH_WRIST", "VelmoranHandWithWrist"),
            ("TAVU_WITH_WRIST", "TavuHandWithWrist")]),
        ("HandSide", "手部侧边枚举", [("RIGHT", "right"), ("LEFT", "left"), ("DOUBLE", "double")]),
        ("FingerType", "手指类型枚举", [
            ("THUMB", "thumb"), ("INDEX", "index"), ("MIDDLE", "middle"), ("RING", "ring"), ("LITTLE", "little")]),
        ("JointType", "关节类型枚举（向后兼容）", [
            ("JOINT_1", "MCP_1"), ("JOINT_2", "MCP_2"), ("JOINT_3", "PIP"), ("JOINT_4", "DIP")]),
        ("GestureType", "手势类型枚举", [
            ("OPEN_HAND", "张开手"), ("CLOSED_FIST", "握拳"), ("POINT", "指点"), ("THUMBS_UP", "点赞")]),
    ],
)
def test_enumeration_members_in_order(enum_name, doc, members):
    enum = getattr(ht, enum_name)
    assert [(m.name, m.value) for m in enum] == members
    assert enum.__doc__ == doc
    for name, value in members:
        member = enum[name]
        assert enum(value) is member
        assert member != value  # not a string subtype
        assert str(member) == f"{enum_name}.{name}"
        assert f"{member}" == f"{enum_name}.{name}"
        assert repr(member) == f"<{enum_name}.{name}: {value!r}>"
    assert len({m: 1 for m in enum}) == len(members)  # hashable keys


# ---------------------------------------------------------------------------
# JointConfig


def test_joint_config_fields_defaults_and_forms():
    joint = JointConfig("MCP_1", "掌指关节侧摆", 0)
    assert joint == JointConfig(name="MCP_1", display_name="掌指关节侧摆", joint_id=0, is_thumb_only=False)
    assert joint.is_thumb_only is False
    assert str(joint) == "MCP_1" and f"{joint}" == "MCP_1"
    assert repr(joint) == "JointConfig(name='MCP_1', display_name='掌指关节侧摆', joint_id=0, is_thumb_only=False)"
    assert JointConfig.__doc__ == "关节配置类"


def test_joint_config_is_immutable():
    joint = JointConfig("MCP_1", "x", 0)
    with pytest.raises(AttributeError):
        joint.name = "PIP"
    with pytest.raises(AttributeError):
        joint.joint_id = 3
    assert (joint.name, joint.joint_id) == ("MCP_1", 0)


class _Named:
    def __init__(self, name):
        self.name = name


class _StrSub(str):
    pass


@pytest.mark.parametrize(
    "other, equal",
    [
        ("MCP_1", True),
        (_StrSub("MCP_1"), True),
        ("mcp_1", False),
        (JointConfig("MCP_1", "other", 7, True), True),
        (JointConfig("PIP", "掌指关节侧摆", 0), False),
        (_Named("MCP_1"), True),
        (_Named("PIP"), False),
        (JointType.JOINT_1, False),  # compared through the member identifier JOINT_1
        (5, False),
        (None, False),
    ],
)
def test_joint_config_equality_by_name_both_orders(other, equal):
    joint = JointConfig("MCP_1", "掌指关节侧摆", 0)
    assert (joint == other) is equal
    assert (other == joint) is equal
    assert (joint != other) is (not equal)
    assert (other != joint) is (not equal)


def test_joint_config_hash_covers_all_fields():
    thumb_dip = ht.THUMB_16_JOINTS[3]
    all_dip = ht.ALL_FINGERS_16_JOINTS[3]
    assert thumb_dip == all_dip and hash(thumb_dip) != hash(all_dip)
    assert hash(thumb_dip) == hash(("DIP", "远端指间关节", 3, True))
    keyed = {thumb_dip: "thumb", all_dip: "all"}
    assert len(keyed) == 2
    assert "DIP" not in keyed
    assert keyed[JointConfig("DIP", "远端指间关节", 3, True)] == "thumb"
    with pytest.raises(TypeError):
        JointConfig("MCP_1", "x", 0) < JointConfig("PIP", "y", 2)


# ---------------------------------------------------------------------------
# FingerConfig and HandConfig


def test_mutable_records_equality_hashing_and_identity_of_fields():
    joints = [JointConfig("MCP_1", "a", 0)]
    finger = ht.FingerConfig(FingerType.THUMB, joints)
    assert finger.joint_configs is joints  # kept, not copied
    assert finger == ht.FingerConfig(finger_type=FingerType.THUMB, joint_configs=[JointConfig("MCP_1", "b", 9)])
    assert finger != ht.FingerConfig(FingerType.INDEX, joints)
    hand = ht.HandConfig(HandType.TAVU, [finger])
    assert hand.wrist_joints == 0
    assert hand == ht.HandConfig(HandType.TAVU, [finger], 0)
    assert hand != ht.HandConfig(HandType.TAVU, [finger], 2)
    for record in (finger, hand):
        with pytest.raises(TypeError):
            hash(record)
    finger.finger_type = FingerType.RING
    assert finger.finger_type is FingerType.RING
    assert (ht.FingerConfig.__doc__, ht.HandConfig.__doc__) == ("手指配置类", "手型配置类")
    assert repr(hand).startswith("HandConfig(hand_type=<HandType.TAVU: 'TavuHand'>, finger_configs=[")


def test_finger_config_lookups():
    thumb = ht.HAND_CONFIGS[HandType.VELMORAN_16].get_finger_config(FingerType.THUMB)
    index = ht.HAND_CONFIGS[HandType.VELMORAN_16].get_finger_config(FingerType.INDEX)
    assert thumb.get_joint_count() == 4 and index.get_joint_count() == 3
    dip = thumb.get_joint_by_id(3)
    assert (dip.name, dip.is_thumb_only) == ("DIP", True)
    assert index.get_joint_by_id(3) is None
    assert thumb.get_joint_by_id(1.9) is thumb.joint_configs[1]
    assert thumb.get_joint_by_name("PIP") is thumb.joint_configs[2]
    assert thumb.get_joint_by_name("pip") is None


@pytest.mark.parametrize(
    "call, arg",
    [
        (lambda f: f.get_joint_by_id("1"), "joint_id"),
        (lambda f: f.get_joint_by_id(None), "joint_id"),
        (lambda f: f.get_joint_by_name(None), "joint_name"),
        (lambda f: f.get_joint_by_name(_StrSub("PIP")), "joint_name"),
    ],
)
def test_finger_config_lookup_argument_types(call, arg):
    with pytest.raises(TypeError, match=arg):
        call(ht.HAND_CONFIGS[HandType.VELMORAN].finger_configs[0])


def test_unsuitable_record_fails_only_when_used():
    finger = ht.FingerConfig(FingerType.THUMB, 5)
    with pytest.raises(TypeError):
        finger.get_joint_count()


# ---------------------------------------------------------------------------
# Joint lists and HAND_CONFIGS

STANDARD = [("MCP_1", "掌指关节侧摆", 0, False), ("MCP_2", "掌指关节旋转", 1, False), ("PIP", "近端指间关节", 2, False)]


def _fields(joints):
    return [(j.name, j.display_name, j.joint_id, j.is_thumb_only) for j in joints]


def test_joint_lists():
    assert _fields(ht.WRIST_JOINTS) == [("WRIST_1", "手腕关节1", 0, False), ("WRIST_2", "手腕关节2", 1, False)]
    assert _fields(ht.STANDARD_JOINTS) == STANDARD
    assert _fields(ht.THUMB_16_JOINTS) == STANDARD + [("DIP", "远端指间关节", 3, True)]
    assert _fields(ht.ALL_FINGERS_16_JOINTS) == STANDARD + [("DIP", "远端指间关节", 3, False)]
    # Every entry is a record of its own, equal and with the same hash.
    for other in (ht.THUMB_16_JOINTS, ht.ALL_FINGERS_16_JOINTS):
        for a, b in zip(ht.STANDARD_JOINTS, other):
            assert a is not b and a == b and hash(a) == hash(b)


@pytest.mark.parametrize(
    "hand_type, total, fingers, joints_per_finger, wrist",
    [
        (HandType.VELMORAN, 15, 5, [3, 3, 3, 3, 3], 0),
        (HandType.VELMORAN_16, 16, 5, [4, 3, 3, 3, 3], 0),
        (HandType.TAVU, 15, 5, [3, 3, 3, 3, 3], 0),
        (HandType.TAVU_16, 16, 5, [4, 3, 3, 3, 3], 0),
        (HandType.WRIST, 2, 0, [], 2),
        (HandType.VELMORAN_WITH_WRIST, 17, 5, [3, 3, 3, 3, 3], 2),
        (HandType.TAVU_WITH_WRIST, 17, 5, [3, 3, 3, 3, 3], 2),
    ],
)
def test_hand_configs(hand_type, total, fingers, joints_per_finger, wrist):
    config = ht.HAND_CONFIGS[hand_type]
    assert config.hand_type is hand_type
    assert config.wrist_joints == wrist
    assert config.get_total_joint_count() == total
    assert [f.finger_type for f in config.finger_configs] == list(FingerType)[:fingers]
    assert [f.get_joint_count() for f in config.finger_configs] == joints_per_finger
    all_joints = config.get_all_joint_configs()
    assert len(all_joints) == sum(joints_per_finger)
    assert all_joints is not config.get_all_joint_configs()
    assert ht.get_hand_config(hand_type) is config


def test_hand_configs_key_order_and_wrist_model_lookups():
    assert list(ht.HAND_CONFIGS) == list(HandType)
    wrist = ht.HAND_CONFIGS[HandType.WRIST]
    assert wrist.get_all_joint_configs() == []
    assert wrist.get_finger_config(FingerType.THUMB) is None
    assert ht.HAND_CONFIGS[HandType.VELMORAN].get_finger_config("thumb") is None


def test_total_joint_count_asks_each_finger():
    class CountingFinger(ht.FingerConfig):
        def get_joint_count(self):
            return 10

    hand = ht.HandConfig(HandType.TAVU, [CountingFinger(FingerType.THUMB, [])], 1)
    assert hand.get_total_joint_count() == 11


def test_shared_lists_and_equal_copies():
    c = ht.HAND_CONFIGS
    V, V16, T, T16 = (c[HandType.VELMORAN], c[HandType.VELMORAN_16], c[HandType.TAVU], c[HandType.TAVU_16])
    for hand in (V, T):
        assert all(f.joint_configs is ht.STANDARD_JOINTS for f in hand.finger_configs)
    for hand in (V16, T16):
        assert hand.finger_configs[0].joint_configs is ht.THUMB_16_JOINTS
        assert all(f.joint_configs is ht.STANDARD_JOINTS for f in hand.finger_configs[1:])
    assert c[HandType.VELMORAN_WITH_WRIST].finger_configs is V.finger_configs
    assert c[HandType.TAVU_WITH_WRIST].finger_configs is T.finger_configs
    # Models of the same layout: equal lists and records, not the same objects.
    for a, b in ((V, T), (V16, T16)):
        assert a.finger_configs == b.finger_configs
        assert a.finger_configs is not b.finger_configs
        assert all(x is not y for x, y in zip(a.finger_configs, b.finger_configs))


def test_create_finger_configs():
    thumb = [JointConfig("X", "x", 0)]
    first = ht.create_standard_finger_configs(thumb)
    second = ht.create_standard_finger_configs(thumb_joints=thumb)
    assert first is not second and first[0] is not second[0]
    assert first[0].joint_configs is thumb and second[0].joint_configs is thumb
    assert [f.finger_type for f in first] == list(FingerType)
    assert all(f.joint_configs is ht.STANDARD_JOINTS for f in first[1:])
    tavu16 = ht.create_tavu16_finger_configs()
    assert tavu16[0].joint_configs is ht.THUMB_16_JOINTS
    assert tavu16 == ht.HAND_CONFIGS[HandType.TAVU_16].finger_configs
    assert tavu16 is not ht.create_tavu16_finger_configs()
    for bad in (tuple(thumb), None):
        with pytest.raises(TypeError, match="thumb_joints"):
            ht.create_standard_finger_configs(bad)


# ---------------------------------------------------------------------------
# URDF and id tables


def _names(side, fingers=FINGERS, joints=3):
    return [f"{side}_{f}_joint_{j}" for f in fingers for j in range(1, joints + 1)]


@pytest.mark.parametrize("side", ["right", "left"])
def test_velmoran_urdf_tables_in_order(side):
    table = getattr(ht, f"URDF_JOINT_TO_FINGER_JOINT_{side.upper()}")
    assert list(table) == _names(side)
    std = ht.STANDARD_JOINTS
    expected = [(ft, std[j]) for ft in FingerType for j in range(3)]
    assert list(table.values()) == expected
    assert all(v[1] is std[i % 3] for i, v in enumerate(table.values()))
    assert getattr(ht, f"FINGER_JOINT_TO_URDF_JOINT_{side.upper()}") == {v: k for k, v in table.items()}
    name_table = getattr(ht, f"FINGER_NAME_TO_URDF_JOINT_{side.upper()}")
    assert list(name_table) == ["THUMB", "INDEX", "MIDDLE", "RING", "LITTLE"]
    assert name_table["THUMB"] == {"MCP_1": f"{side}_thumb_joint_1", "MCP_2": f"{side}_thumb_joint_2",
                                   "PIP": f"{side}_thumb_joint_3"}


def test_module_tables_aliases_and_id_tables():
    assert ht.URDF_JOINT_TO_FINGER_JOINT is ht.URDF_JOINT_TO_FINGER_JOINT_RIGHT
    assert ht.FINGER_JOINT_TO_URDF_JOINT is ht.FINGER_JOINT_TO_URDF_JOINT_RIGHT
    assert ht.FINGER_NAME_TO_URDF_JOINT is ht.FINGER_NAME_TO_URDF_JOINT_RIGHT
    assert ht.FINGER_ID_TO_TYPE == dict(enumerate(FingerType))
    assert ht.FINGER_TYPE_TO_ID == {f: i for i, f in enumerate(FingerType)}
    assert ht.JOINT_ID_TO_TYPE == {0: JointType.JOINT_1, 1: JointType.JOINT_2, 2: JointType.JOINT_3}
    assert ht.JOINT_TYPE_TO_ID == {JointType.JOINT_1: 0, JointType.JOINT_2: 1, JointType.JOINT_3: 2}


@pytest.mark.parametrize(
    "hand_type, names",
    [
        (HandType.TAVU, _names("right")),
        (HandType.VELMORAN_16, _names("right", ["thumb"], 4) + _names("right", FINGERS[1:])),
        (HandType.TAVU_16, _names("right", ["thumb"], 4) + _names("right", FINGERS[1:])),
        (HandType.WRIST, ["right_wrist_joint_1", "right_wrist_joint_2"]),
        (HandType.VELMORAN_WITH_WRIST, _names("right") + ["right_wrist_joint_1", "right_wrist_joint_2"]),
        (HandType.TAVU_WITH_WRIST, _names("right") + ["right_wrist_joint_1", "right_wrist_joint_2"]),
    ],
)
def test_urdf_names_of_every_model(hand_type, names):
    table = ht.generate_urdf_joint_mappings(hand_type)
    assert list(table) == names


def test_wrist_joint_entries_are_new_records():
    table = ht.generate_urdf_joint_mappings(HandType.TAVU_WITH_WRIST, "left")
    for i, member in enumerate(ht.WRIST_JOINTS):
        finger, joint = table[f"left_wrist_joint_{i + 1}"]
        assert finger is None
        assert _fields([joint]) == _fields([member]) and hash(joint) == hash(member)
        assert joint is not member
    reverse = ht.generate_finger_joint_to_urdf_mapping(HandType.TAVU_WITH_WRIST)
    assert [k for k in reverse if k[0] is None] == [(None, ht.WRIST_JOINTS[0]), (None, ht.WRIST_JOINTS[1])]
    assert "WRIST" not in str(list(ht.generate_finger_name_mappings(HandType.TAVU_WITH_WRIST)))


@pytest.mark.parametrize("side, prefix", [("LEFT", "left"), ("Left", "left"), ("double", "right"),
                                          ("right", "right"), ("", "right"), ("l", "right")])
def test_side_prefix(side, prefix):
    assert next(iter(ht.generate_urdf_joint_mappings(HandType.VELMORAN, side))) == f"{prefix}_thumb_joint_1"
    assert ht.get_urdf_joint_name(FingerType.RING, ht.STANDARD_JOINTS[1], side) == f"{prefix}_ring_joint_2"


@pytest.mark.parametrize(
    "generate",
    [ht.generate_urdf_joint_mappings, ht.generate_finger_joint_to_urdf_mapping, ht.generate_finger_name_mappings,
     ht.get_urdf_joint_mapping, ht.get_finger_name_mapping],
)
@pytest.mark.parametrize("side", [ht.HandSide.LEFT, None, 1, _StrSub("left")])
def test_hand_side_must_be_plain_text(generate, side):
    with pytest.raises(TypeError, match="hand_side"):
        generate(HandType.VELMORAN, side)


@pytest.mark.parametrize(
    "generate",
    [lambda t: ht.generate_urdf_joint_mappings(t), lambda t: ht.generate_finger_joint_to_urdf_mapping(t),
     lambda t: ht.generate_finger_name_mappings(t), ht.generate_finger_id_mappings,
     lambda t: ht.generate_joint_id_mappings(t, FingerType.THUMB), ht.get_hand_config],
)
def test_unknown_hand_type(generate):
    with pytest.raises(ValueError) as err:
        generate("VelmoranHand")
    assert str(err.value) == "不支持的手型: VelmoranHand"


def test_generators_on_the_wrist_model_and_fresh_results():
    assert ht.generate_finger_name_mappings(HandType.WRIST) == {}
    assert ht.generate_finger_id_mappings(HandType.WRIST) == ({}, {})
    with pytest.raises(ValueError) as err:
        ht.generate_joint_id_mappings(HandType.WRIST, FingerType.THUMB)
    assert str(err.value) == "手型 HandType.WRIST 不支持手指类型 FingerType.THUMB"
    first = ht.generate_urdf_joint_mappings(HandType.VELMORAN)
    second = ht.generate_urdf_joint_mappings(hand_type=HandType.VELMORAN, hand_side="right")
    assert first == second == ht.URDF_JOINT_TO_FINGER_JOINT_RIGHT
    first.clear()
    assert len(second) == 15 and len(ht.URDF_JOINT_TO_FINGER_JOINT_RIGHT) == 15


def test_joint_id_mappings_use_the_records_ids():
    ids, back = ht.generate_joint_id_mappings(HandType.VELMORAN_16, FingerType.THUMB)
    assert list(ids) == [0, 1, 2, 3] and ids[3] is ht.THUMB_16_JOINTS[3]
    assert back == {j: j.joint_id for j in ht.THUMB_16_JOINTS}
    ids, _ = ht.generate_joint_id_mappings(HandType.VELMORAN_16, FingerType.LITTLE)
    assert list(ids) == [0, 1, 2]


def test_a_model_added_at_run_time_is_served(monkeypatch):
    configs = dict(ht.HAND_CONFIGS)
    configs["custom"] = ht.HandConfig("custom", ht.create_standard_finger_configs([JointConfig("A", "a", 5)]), 1)
    monkeypatch.setattr(ht, "HAND_CONFIGS", configs)
    table = ht.generate_urdf_joint_mappings("custom")
    assert list(table)[:2] == ["right_thumb_joint_6", "right_index_joint_1"]
    assert list(table)[-1] == "right_wrist_joint_1"


# ---------------------------------------------------------------------------
# Lookups


def test_urdf_lookups():
    finger, joint = ht.get_finger_joint_from_urdf_joint("left_index_joint_2")
    assert finger is FingerType.INDEX and joint is ht.STANDARD_JOINTS[1]
    finger, joint = ht.get_finger_joint_from_urdf_joint("right_thumb_joint_4", HandType.VELMORAN_16)
    assert finger is FingerType.THUMB and joint is ht.THUMB_16_JOINTS[3]
    finger, joint = ht.get_finger_joint_from_urdf_joint(urdf_joint_name="right_wrist_joint_1",
                                                        hand_type=HandType.VELMORAN_WITH_WRIST)
    assert finger is None and _fields([joint]) == [("WRIST_1", "手腕关节1", 0, False)]
    assert ht.get_urdf_joint_name(FingerType.INDEX, ht.THUMB_16_JOINTS[3]) == "right_index_joint_4"
    mapping = ht.get_urdf_joint_mapping()
    assert mapping == ht.URDF_JOINT_TO_FINGER_JOINT_RIGHT and mapping is not ht.URDF_JOINT_TO_FINGER_JOINT_RIGHT
    assert ht.get_finger_name_mapping(HandType.VELMORAN, "left") == ht.FINGER_NAME_TO_URDF_JOINT_LEFT


@pytest.mark.parametrize(
    "call, result",
    [
        (lambda: ht.get_finger_type(2.7), FingerType.MIDDLE),
        (lambda: ht.get_finger_type(-0.5), FingerType.THUMB),
        (lambda: ht.get_finger_type(True), FingerType.INDEX),
        (lambda: ht.get_finger_type_from_id(4, HandType.TAVU), FingerType.LITTLE),
        (lambda: ht.get_finger_index(FingerType.RING), 3),
        (lambda: ht.get_finger_index_old(FingerType.LITTLE), 4),
        (lambda: ht.get_joint_index_old(JointType.JOINT_3), 2),
        (lambda: ht.get_joint_index(JointConfig("Q", "q", 7)), 7),
        (lambda: ht.get_joint_index(JointConfig("Q", "q", 7.9)), 7),
        (lambda: ht.get_joint_index(JointConfig("Q", "q", None)), None),
        (lambda: ht.get_joint_type_from_id_old(1), JointType.JOINT_2),
        (lambda: ht.get_joint_config_from_id(2, FingerType.INDEX), ht.STANDARD_JOINTS[2]),
        (lambda: ht.get_joint_config_from_id(3, FingerType.THUMB, HandType.VELMORAN_16), ht.THUMB_16_JOINTS[3]),
    ],
)
def test_lookups(call, result):
    found = call()
    assert found is result or (found == result and type(found) is type(result))


@pytest.mark.parametrize("joint_id, name", [(0, "MCP_1"), (1, "MCP_2"), (2.6, "PIP")])
def test_get_joint_type_from_id_builds_a_new_record(joint_id, name):
    record = ht.get_joint_type_from_id(joint_id)
    i = int(joint_id)
    assert _fields([record]) == [(name, f"关节{i}", i, False)]
    assert record == ht.STANDARD_JOINTS[i] and hash(record) != hash(ht.STANDARD_JOINTS[i])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: ht.get_finger_joint_from_urdf_joint("right_wrist_joint_1"), "无效的URDF关节名称: right_wrist_joint_1"),
        (lambda: ht.get_finger_joint_from_urdf_joint("right_thumb_joint_4"), "无效的URDF关节名称: right_thumb_joint_4"),
        (lambda: ht.get_finger_type(5), "无效的手指ID: 5"),
        (lambda: ht.get_finger_type(-1.5), "无效的手指ID: -1"),
        (lambda: ht.get_finger_type_from_id(0, HandType.WRIST), "无效的手指ID: 0"),
        (lambda: ht.get_finger_index(FingerType.THUMB, HandType.WRIST), "无效的手指类型: FingerType.THUMB"),
        (lambda: ht.get_finger_index_old("thumb"), "无效的手指类型: thumb"),
        (lambda: ht.get_joint_index_old(JointType.JOINT_4), "无效的关节类型: JointType.JOINT_4"),
        (lambda: ht.get_joint_index_old(0), "无效的关节类型: 0"),
        (lambda: ht.get_joint_config_from_id(3, FingerType.THUMB), "无效的关节ID: 3"),
        (lambda: ht.get_joint_config_from_id(0, FingerType.THUMB, HandType.WRIST),
         "手型 HandType.WRIST 不支持手指类型 FingerType.THUMB"),
        (lambda: ht.get_joint_config_from_id(0, FingerType.THUMB, "x"), "不支持的手型: x"),
        (lambda: ht.get_joint_type_from_id(3), "无效的关节ID: 3，有效范围: 0-2"),
        (lambda: ht.get_joint_type_from_id(-1), "无效的关节ID: -1，有效范围: 0-2"),
        (lambda: ht.get_joint_type_from_id_old(3), "无效的关节ID: 3，有效范围: 0-2"),
        (lambda: ht.get_hand_config("VelmoranHand"), "不支持的手型: VelmoranHand"),
        (lambda: ht.get_finger_index(FingerType.THUMB, HandType.VELMORAN.value), "不支持的手型: VelmoranHand"),
    ],
)
def test_lookup_value_errors(call, message):
    with pytest.raises(ValueError) as err:
        call()
    assert str(err.value) == message


@pytest.mark.parametrize(
    "call, arg",
    [
        (lambda: ht.get_finger_type("1"), "finger_id"),
        (lambda: ht.get_finger_type(None), "finger_id"),
        (lambda: ht.get_finger_type_from_id(FingerType.THUMB), "finger_id"),
        (lambda: ht.get_joint_type_from_id("0"), "joint_id"),
        (lambda: ht.get_joint_type_from_id_old(None), "joint_id"),
        (lambda: ht.get_joint_config_from_id("0", FingerType.THUMB), "joint_id"),
        (lambda: ht.get_finger_joint_from_urdf_joint(None), "urdf_joint_name"),
        (lambda: ht.get_finger_joint_from_urdf_joint(_StrSub("right_thumb_joint_1")), "urdf_joint_name"),
        (lambda: ht.get_urdf_joint_name(FingerType.THUMB, ht.STANDARD_JOINTS[0], ht.HandSide.RIGHT), "hand_side"),
    ],
)
def test_lookup_type_errors_name_the_argument(call, arg):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value).startswith(f"{arg} must be")


def test_type_check_comes_before_the_hand_type_check():
    with pytest.raises(TypeError, match="finger_id must be int, not str"):
        ht.get_finger_type_from_id("0", "no model")


def test_index_result_refuses_a_non_number():
    with pytest.raises(TypeError, match="int"):
        ht.get_joint_index(JointConfig("Q", "q", "7"))



NOT_FINITE = [(float("nan"), "nan"), (float("inf"), "inf"), (float("-inf"), "-inf")]


@pytest.mark.parametrize("bad, text", NOT_FINITE)
@pytest.mark.parametrize("call, arg", [
    (lambda b: ht.get_finger_type_from_id(b), "finger_id"),
    (lambda b: ht.get_joint_config_from_id(b, FingerType.INDEX), "joint_id"),
    (lambda b: ht.get_joint_type_from_id(b), "joint_id"),
    (lambda b: ht.get_joint_type_from_id_old(b), "joint_id"),
    (lambda b: ht.HAND_CONFIGS[HandType.VELMORAN].finger_configs[0].get_joint_by_id(b), "joint_id"),
])
def test_ids_that_are_not_finite_name_no_entry(call, arg, bad, text):
    with pytest.raises(ValueError, match=f"^{arg} must be finite, not {text}$"):
        call(bad)
