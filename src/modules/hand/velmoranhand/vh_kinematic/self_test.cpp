// vh_kinematic/self_test.cpp: the module's self-test program (`main`). It runs
// the model through its public methods, as a host would, and prints what each
// step gives: forward and inverse kinematics with and without the tool, the
// tool Jacobian against finite differences, and both admittance steps.
#include "vh_kinematic/self_test.hpp"

#include "vh_kinematic/array_io.hpp"

#include <initializer_list>
#include <numbers>
#include <string>

namespace hand::vh_kinematic {

using namespace nb::literals;

namespace {

// Prints the label followed by Python's str() of the value, as one line through print_line.
void say(const std::string& label, nb::handle value) { print_line(label + pg::str_of(value)); }

// numpy is imported on every call; later imports come from sys.modules.
nb::object np_attr(const char* name) { return pg::import_attr("numpy", name); }

// Builds a Python list of floats, so the model receives lists here, not arrays. For example, {0,
// 0.1} gives [0.0, 0.1].
nb::object list_of(std::initializer_list<double> values) {
    nb::list out;
    for (double v : values) out.append(nb::float_(v));
    return out;
}

// A dict with the keys kx, kz and damping, passed whole to joint_admittance_control in step 8.
nb::dict make_gains(double kx, double kz, double damping) {
    nb::dict gains;
    gains["kx"] = kx;
    gains["kz"] = kz;
    gains["damping"] = damping;
    return gains;
}

nb::object abs_of(nb::handle value) { return np_attr("abs")(value); }

// Euclidean length of the difference of the translation columns of two poses.
nb::object position_error(nb::handle T1, nb::handle T2) {
    // The index (slice(0, 3), 3) selects rows 0 to 2 of column 3, the translation of a 4x4
    // homogeneous transform.
    nb::object slice = nb::make_tuple(nb::slice(0, 3, 1), 3);
    return np_attr("linalg").attr("norm")(T1[slice] - T2[slice]);
}

// Checks an inverse-kinematics solution (steps 4 and 6): the tool position it
// reaches and joint 4 following joint 3; prints `pass_text` or `fail_text`.
void verify(nb::handle model, nb::handle q_solution, nb::handle T_target, const char* pass_text,
            const char* fail_text) {
    // Only element 0 of the forward result, the tool pose, is compared.
    nb::object T_solved = model.attr("mdh_forward_with_tool")(q_solution)[0];
    nb::object err = position_error(T_solved, T_target);
    say("位置误差: ", err);
    // Joint 4 must follow joint 3. Every test input sets angle 4 equal to angle 3.
    nb::object constraint = abs_of(q_solution[3] - q_solution[2]);
    say("约束误差 (轴4-轴3): ", constraint);
    // A pass needs a position error under 1e-3 and a joint 4 to joint 3 gap under 1e-6. Both casts
    // need scalar results.
    const bool ok = nb::cast<double>(err) < 1e-3 && nb::cast<double>(constraint) < 1e-6;
    print_line(ok ? pass_text : fail_text);
}

}  // namespace

void self_test() {
    // The class is found among the module's globals, so expose_model must have run before main is
    // called.
    nb::object cls = module_global("VH_ModifiedKinematics");
    nb::object model = cls();
    nb::object np = nb::module_::import_("numpy");
    const double pi = std::numbers::pi;

    // 1. Forward and inverse kinematics without tool.
    {
        // Joints 3 and 4 are both pi/4, which keeps the coupled pair equal.
        nb::object angles = list_of({0.0, 0.0, pi / 4, pi / 4});
        nb::object T = model.attr("mdh_forward")(angles)[0];
        say("T = ", T);
        // The flange pose is multiplied on the right by the model's tool transform.
        say("T_tool = ", T.attr("__matmul__")(model.attr("T_tool")));
        // Element 0 of the result is the success flag and element 1 is the angles.
        nb::object r = (model.attr("mdh_inverse")(T));
        say("success = ", r[0]);
        say("q_goal = ", r[1]);
        say("T_goal = ", model.attr("mdh_forward")(r[1])[0]);
    }

    // 2. Cartesian admittance.
    print_line("\n=== 笛卡尔导纳控制示例 ===");
    {
        // The pose's first three entries are the position, which is what the head slice prints.
        auto pose_of = [&](nb::handle q) {
            return model.attr("_transform_to_pose")(model.attr("mdh_forward")(q)[0]);
        };
        nb::object q_current = np.attr("array")(list_of({0, 0.1, 0.1, 0.1}));
        nb::object x_current = pose_of(q_current);
        nb::object q_dot_current = np.attr("array")(list_of({0.0, 0.0, 0.0, 0.0}));
        nb::object F_ext = np.attr("array")(list_of({1.0, 0.0, -1.0, 0.0, 0.0, 0.0}));
        // The desired pose comes from the same angles as q_current and the desired velocities are
        // zero. F_ext, +1 along x and -1 along z, is the only input that differs.
        nb::object x_desired = pose_of(list_of({0, 0.1, 0.1, 0.1}));
        nb::object x_dot_desired = np.attr("zeros")(6);
        nb::object x_ddot_desired = np.attr("zeros")(6);
        // The last three entries, the rotational ones, get mass 0.1 against 2.0 for position.
        nb::object M_d = np.attr("diag")(list_of({2.0, 2.0, 2.0, 0.1, 0.1, 0.1}));
        nb::object B_d = np.attr("diag")(list_of({2.0, 2.0, 2.0, 2.0, 2.0, 2.0}));
        nb::object K_d = np.attr("diag")(list_of({5.0, 5.0, 5.0, 5.0, 5.0, 5.0}));
        nb::object head = nb::slice(0, 3, 1);
        say("当前关节角: ", q_current);
        say("当前位置: ", x_current[head]);
        say("期望位置: ", x_desired[head]);
        nb::object r = (model.attr("cartesian_admittance_control")(
            q_current, q_dot_current, F_ext, x_desired, x_dot_desired, x_ddot_desired, M_d, B_d,
            K_d, "dt"_a = 0.01));
        nb::object q_cmd = r[0];
        say("命令关节角: ", q_cmd);
        say("命令关节速度: ", r[1]);
        say("约束验证 - 轴4是否等于轴3: ", np.attr("isclose")(q_cmd[3], q_cmd[2]));
        // q_current is never reassigned, so this gives the same pose as before the call.
        x_current = pose_of(q_current);
        nb::object x_cmd = pose_of(q_cmd);
        say("当前末端位置: ", x_current[head]);
        say("命令末端位置: ", x_cmd[head]);
        say("位置变化: ", x_cmd[head] - x_current[head]);
    }

    // 3. Tool Jacobian against forward differences.
    print_line("\n=== 测试 mdh_jacobian0_with_tool 函数 ===");
    {
        nb::object test_angles = list_of({0.1, 0.2, 0.3, 0.3});
        nb::object J_flange = model.attr("mdh_jacobian0")(test_angles);
        nb::object J_tool = model.attr("mdh_jacobian0_with_tool")(test_angles);
        say("法兰盘雅可比矩阵形状: ", J_flange.attr("shape"));
        say("工具雅可比矩阵形状: ", J_tool.attr("shape"));
        say("法兰盘雅可比矩阵:\n", J_flange);
        say("工具雅可比矩阵:\n", J_tool);
        // This is the forward-difference step for the numerical check.
        const double eps = 1e-6;
        auto tool_pose = [&](nb::handle q) {
            return model.attr("_transform_to_pose")(model.attr("mdh_forward_with_tool")(q)[0]);
        };
        nb::object x_tool_0 = tool_pose(test_angles);
        print_line("\n数值验证:");
        for (int i = 0; i < 3; ++i) {
            // Each joint starts from a fresh copy of test_angles, so only joint i is moved.
            nb::list plus = nb::cast<nb::list>(test_angles.attr("copy")());
            plus[i] = nb::cast<double>(plus[i]) + eps;
            // Joint 4 is copied from joint 3 after the step. Moving joint 3 (i = 2) therefore
            // moves both, matching the coupling. The loop compares columns 0 to 2 of J_tool.
            plus[3] = plus[2];
            // (pose(q + eps) - pose(q)) / eps. For example, a change of 2e-7 in an entry gives
            // 0.2.
            nb::object numerical = (tool_pose(plus) - x_tool_0) / nb::float_(eps);
            nb::object analytical = J_tool[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), i)];
            print_line("关节 " + std::to_string(i + 1) + ":");
            say("  数值微分: ", numerical);
            say("  解析雅可比: ", analytical);
            say("  误差: ", abs_of(numerical - analytical));
        }
    }

    // 4. Inverse kinematics with tool, recovering known angles.
    print_line("\n=== 测试 mdh_inverse_with_tool2 函数 ===");
    nb::object test_angles_ik = list_of({0.2, 0.3, 0.4, 0.4});
    // The target comes from known angles, so a solver can recover them exactly.
    nb::object T_tool_target = model.attr("mdh_forward_with_tool")(test_angles_ik)[0];
    print_line("目标工具变换矩阵:");
    print_line(pg::str_of(T_tool_target));
    {
        nb::object r = (model.attr("mdh_inverse_with_tool2")(T_tool_target));
        say("求解成功: ", r[0]);
        say("求解角度: ", r[1]);
        say("原始角度: ", test_angles_ik);
        say("角度误差: ", abs_of(r[1] - np.attr("array")(test_angles_ik)));
        // The position and constraint are verified only when the solver reports success.
        if (nb::cast<bool>(r[0]))
            verify(model, r[1], T_tool_target, "✓ mdh_inverse_with_tool2 测试通过",
                   "✗ mdh_inverse_with_tool2 测试失败");
    }

    // 5. The two tool solvers compared.
    print_line("\n=== 比较两种逆运动学方法 ===");
    {
        nb::object r1 = (model.attr("mdh_inverse_with_tool")(T_tool_target));
        nb::object r2 = (model.attr("mdh_inverse_with_tool2")(T_tool_target));
        print_line("mdh_inverse_with_tool 成功: " + pg::str_of(r1[0]) + ", 解: " + pg::str_of(r1[1]));
        print_line("mdh_inverse_with_tool2 成功: " + pg::str_of(r2[0]) + ", 解: " + pg::str_of(r2[1]));
        // The difference is printed only when both solvers report success.
        if (nb::cast<bool>(r1[0]) && nb::cast<bool>(r2[0])) {
            nb::object diff = abs_of(r1[1] - r2[1]);
            say("两种方法解的差异: ", diff);
            say("最大差异: ", diff.attr("max")());
        }
    }

    // 6. A target shifted in the tool frame, solved from a reference.
    print_line("\n=== 测试带工具的逆运动学2 ===");
    {
        // This replaces step 4's angles, and T_tool_target below is replaced too.
        test_angles_ik = list_of({0, 0.4, 0.4, 0.4});
        nb::object ref = list_of({0, 0.4, 0.4, 0.4});
        nb::object T_original = model.attr("mdh_forward_with_tool")(test_angles_ik)[0];
        print_line("原始工具变换矩阵:");
        print_line(pg::str_of(T_original));
        T_tool_target = T_original.attr("copy")();
        nb::object all = nb::slice(0, 3, 1);
        nb::object translation = nb::make_tuple(all, 3);
        // Three times column 0 of the rotation is added to the translation, moving the target
        // along the tool frame's x axis.
        T_tool_target[translation] = T_tool_target[translation] +
                                     nb::float_(3.0) * T_original[nb::make_tuple(all, 0)];
        // Adding column 1 as well gives, for unit axes, a total shift of 3√2 ≈ 4.24 along the
        // tool's x and y axes together.
        T_tool_target[translation] = T_tool_target[translation] +
                                     nb::float_(3.0) * T_original[nb::make_tuple(all, 1)];
        print_line("平移后目标工具变换矩阵:");
        print_line(pg::str_of(T_tool_target));
        say("平移量: ", T_tool_target[translation] - T_original[translation]);
        // ref, the starting guess, is the original angles, passed by keyword.
        nb::object r = (
            model.attr("mdh_inverse_with_tool2")(T_tool_target, "ref"_a = ref));
        say("求解成功: ", r[0]);
        say("求解角度: ", r[1]);
        say("原始角度: ", test_angles_ik);
        // This error is signed, unlike the absolute error in step 4.
        say("角度误差: ", r[1] - np.attr("array")(test_angles_ik));
        if (nb::cast<bool>(r[0])) verify(model, r[1], T_tool_target, "✓ 测试通过", "✗ 测试失败");
    }

    // 7. compute_v3.
    {
        nb::object v1 = list_of({2.0, -1.0, 0.0});
        nb::object v2 = list_of({1.0, 0.0, 0.0});
        // Called with the default eps. By its docstring, v1 = (2, -1, 0) and v2 = (1, 0, 0) give
        // (0, -1, 0) scaled to |v1| = √5, about (0, -2.236, 0). So v2·v3 should print 0 and |v3|
        // should equal |v1|.
        nb::object v3 = module_global("compute_v3")(v1, v2);
        // Python's print takes several arguments and separates them with spaces.
        nb::object print = pg::import_attr("builtins", "print");
        print("v3 =", v3);
        nb::object norm = np.attr("linalg").attr("norm");
        print("v2·v3 =", np.attr("dot")(v2, v3), "|v3| =", norm(v3), "|v1| =", norm(v1));
    }

    // 8. Joint admittance, each force starting from the previous result.
    print_line("\n=== 关节导纳控制示例 ===");
    {
        // kx is 0.002, kz is 0.001 and damping is 0.05.
        nb::dict gains = make_gains(0.002, 0.001, 0.05);
        nb::object current_joints = list_of({0.1, 0.2, 0.3, 0.3});
        say("初始关节角度: ", current_joints);
        nb::list forces;
        // The first force is zero, so the first step shows how the joints move with no input.
        forces.append(nb::make_tuple(0, 0, 0));
        forces.append(nb::make_tuple(1, 0, 0));
        forces.append(nb::make_tuple(-1, 0, 0));
        forces.append(nb::make_tuple(0, 0, 1));
        forces.append(nb::make_tuple(0, 0, -1));
        forces.append(nb::make_tuple(0.5, 0, -0.5));
        int n = 0;
        for (nb::handle f : forces) {
            // PySequence_List makes a new list from the tuple and steal takes its reference. A
            // null result means a Python error is set, which is rethrown.
            nb::object force = nb::steal(PySequence_List(f.ptr()));
            if (!force.is_valid()) throw nb::python_error();
            print_line("\n测试 " + std::to_string(++n) + ": 外力 F_ext = " + pg::str_of(force));
            nb::object r = (model.attr("joint_admittance_control")(
                force, current_joints, gains, "dt"_a = 0.01));
            say("关节速度: ", r[1]);
            say("新关节角度: ", r[0]);
            say("关节角度变化: ", r[0] - np.attr("array")(current_joints));
            // Each force starts from the previous result, so the changes add up over the six
            // tests.
            current_joints = r[0];
        }
    }
}

}  // namespace hand::vh_kinematic
