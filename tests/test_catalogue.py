"""The built-in template library: the files, their layout, and what the builder makes of them.

The catalogue below is written in its own shorthand, independently of the template files:
- signals: "name (unit)" or "name", separated by ", ";
- params: "name default [unit][, range [lo, hi]]", separated by "; ", in file order, with
  defaults, units and bounds exactly as the files write them;
- noise: "signal std_dev" for the usual additive zero-mean Gaussian, or a written-out exception
  ("signal Uniform(low, high)", "signal Gaussian(mean, std_dev, multiplicative)");
- fit: None when every noise signal has a fit_gaussian entry, "only S" when only S has one,
  otherwise "signal gmm|bootstrap[ multiplicative]" for the entries that differ;
- variants: (name, overrides) in file order; overrides are None (the template's own reading),
  a deterministic text (which the variant's probabilistic text wraps), or parameter defaults.
"""
import json
import math
import re
import subprocess
import tomllib
from collections import Counter
from pathlib import Path

import numpy as np
import pytest

import _kavrel as kv

SPECS = Path(__file__).resolve().parent.parent / "specs"

VERIFICATION_SETS = {
    # confidence, sample_budget, p0, p1, alpha, beta, max_samples, num_particles, max_steps
    "A": ("0.95", "1000", "0.90", "0.95", "0.05", "0.05", "5000", "1000", "10000"),
    "B": ("0.99", "2000", "0.95", "0.99", "0.01", "0.01", "10000", "1000", "10000"),
    "C": ("0.95", "2000", "0.90", "0.95", "0.05", "0.05", "8000", "1000", "10000"),
    "D": ("0.99", "3000", "0.95", "0.99", "0.01", "0.01", "12000", "2000", "10000"),
    "E": ("0.95", "1000", "0.85", "0.90", "0.05", "0.05", "5000", "1000", "10000"),
    "F": ("0.95", "2000", "0.85", "0.90", "0.05", "0.05", "8000", "1000", "10000"),
    "G": ("0.95", "2000", "0.90", "0.95", "0.05", "0.05", "5000", "1000", "10000"),
    "H": ("0.90", "2000", "0.85", "0.90", "0.05", "0.05", "5000", "1000", "10000"),
    "I": ("0.90", "1000", "0.85", "0.90", "0.05", "0.05", "5000", "1000", "10000"),
}


def T(key, display, refs, signals, params, det, noise, ver, fit=None, variants=()):
    return dict(key=key, display=display, refs=refs, signals=signals, params=params, det=det,
                noise=noise, ver=ver, fit=fit, variants=list(variants))


CATALOGUE = [
    # aerospace
    T("aerospace/airspeed_envelope", "Airspeed Envelope", 2, "airspeed (knots)",
      "T 60.0 seconds; V_stall 120.0 knots; V_ne 350.0 knots; p 0.99",
      "always[0, {T}](airspeed > {V_stall} and airspeed < {V_ne})", "airspeed 1.0", "B"),
    T("aerospace/altitude_hold", "Altitude Hold", 2, "altitude (ft), altitude_target (ft)",
      "T 60.0 seconds; tolerance 65.0 ft; p 0.95",
      "always[0, {T}](abs(altitude - altitude_target) < {tolerance})", "altitude 5.0", "A"),
    T("aerospace/bank_angle_protection", "Bank Angle Protection", 1, "bank_angle (degrees)",
      "T 60.0 seconds; bank_max 67.0 degrees; p 0.99",
      "always[0, {T}](abs(bank_angle) < {bank_max})", "bank_angle 0.5", "B",
      variants=[("nominal", {"bank_max": "33.0"})]),
    T("aerospace/climb_rate_limit", "Climb Rate Limit", 1, "vertical_speed (ft/min)",
      "T 60.0 seconds; climb_max 3000.0 ft/min; p 0.95",
      "always[0, {T}](abs(vertical_speed) < {climb_max})", "vertical_speed 20.0", "A"),
    T("aerospace/load_factor_limit", "Load Factor Limit", 1, "load_factor (g)",
      "T 60.0 seconds; n_max_positive 2.5 g; n_min_negative -1.0 g; p 0.99",
      "always[0, {T}](load_factor <= {n_max_positive} and load_factor >= {n_min_negative})",
      "load_factor 0.02", "B",
      variants=[("symmetric", "always[0, {T}](abs(load_factor) <= {n_max_positive})")]),
    # automotive
    T("automotive/jerk_comfort_bound", "Jerk Comfort Bound", 1, "jerk (m/s^3)",
      "T 30.0 seconds; jerk_max 2.0 m/s^3; p 0.90",
      "always[0, {T}](abs(jerk) < {jerk_max})", "jerk 0.1", "E"),
    T("automotive/lane_keeping", "Lane Keeping", 2, "lateral_offset (m)",
      "T 30.0 seconds; lateral_margin 0.5 m; p 0.95",
      "always[0, {T}](abs(lateral_offset) < {lateral_margin})", "lateral_offset 0.05", "C"),
    T("automotive/safe_following_distance", "Safe Following Distance", 2, "gap (m), v_r (m/s), v_f (m/s)",
      "T 30.0 seconds; rho 0.8 seconds; a_max_accel 3.5 m/s^2; a_min_brake 4.0 m/s^2, range [0.1, 20.0]; "
      "a_max_brake 8.0 m/s^2, range [0.1, 20.0]; p 0.99",
      "always[0, {T}](gap >= max(0.0, v_r*{rho} + 0.5*{a_max_accel}*{rho}*{rho} + (v_r + {rho}*{a_max_accel})"
      "*(v_r + {rho}*{a_max_accel})/(2.0*{a_min_brake}) - v_f*v_f/(2.0*{a_max_brake})))",
      "gap 0.2, v_r 0.1, v_f 0.1", "D", fit="only gap"),
    T("automotive/speed_limit", "Speed Limit", 1, "speed (m/s)",
      "T 30.0 seconds; speed_limit 33.3 m/s; p 0.95",
      "always[0, {T}](speed <= {speed_limit})", "speed 0.2", "A"),
    T("automotive/time_to_collision", "Time To Collision", 1, "range (m), closing_speed (m/s)",
      "T 30.0 seconds; ttc_min 2.0 seconds; p 0.99",
      "always[0, {T}]((closing_speed > 0.0) implies (range > {ttc_min} * closing_speed))",
      "range 0.2, closing_speed 0.1", "D", fit="only range"),
    # controls
    T("controls/delay_margin_proxy", "Delay Margin Proxy", 2, "output",
      "T 30.0 seconds; bound 2.0; delay 0.1 seconds; p 0.95",
      "always[0, {T}](abs(output) < {bound})", "output 0.05", "A"),
    T("controls/disturbance_rejection", "Disturbance Rejection", 2, "output, disturbance",
      "T 30.0 seconds; y_max 0.5; nominal 0.0; p 0.95",
      "always[0, {T}](abs(output - {nominal}) < {y_max})",
      "output 0.05, disturbance Uniform(-1.0, 1.0)", "A", fit="output gmm, disturbance bootstrap"),
    T("controls/gain_margin_proxy", "Gain Margin Proxy", 2, "output",
      "T 30.0 seconds; bound 2.0; p 0.95",
      "always[0, {T}](abs(output) < {bound})",
      "output Gaussian(1.0, 0.1, multiplicative)", "G", fit="output gmm multiplicative"),
    T("controls/input_saturation_safety", "Input Saturation Safety", 2, "u",
      "T 30.0 seconds; u_min -10.0; u_max 10.0; p 0.99",
      "always[0, {T}](u > {u_min} and u < {u_max})", "u 0.1", "B"),
    T("controls/maintain_until", "Maintain Until Event", 2, "output, event",
      "T 30.0 seconds; epsilon 0.1; setpoint 0.0; p 0.95",
      "(abs(output - {setpoint}) < {epsilon}) until[0, {T}] (event > 0.5)", "output 0.02", "A"),
    T("controls/monotonic_convergence", "Monotonic Convergence", 1, "error, error_prev",
      "T 20.0 seconds; p 0.90",
      "always[0, {T}](abs(error) <= abs(error_prev))", "error 0.005, error_prev 0.005", "H",
      fit="only error"),
    T("controls/overshoot", "Overshoot", 2, "output, reference",
      "max_overshoot 0.05, range [0.0, 1.0]; step_amplitude 1.0; T 30.0 seconds; p 0.95",
      "always[0, {T}](output - reference < {max_overshoot} * {step_amplitude})", "output 0.01", "A",
      fit="output gmm",
      variants=[("step_up", None),
                ("step_down", "always[0, {T}](reference - output < {max_overshoot} * {step_amplitude})"),
                ("bidirectional", "always[0, {T}](abs(output - reference) < {max_overshoot} * {step_amplitude})")]),
    T("controls/peak_time", "Peak Time", 2, "output, output_rate",
      "t_p 3.0 seconds; reference 1.0; p 0.95",
      "eventually[0, {t_p}](output >= {reference} and output_rate <= 0.0)",
      "output 0.01, output_rate 0.05", "A"),
    T("controls/persistence", "Persistence", 2, "output",
      "t_reach 10.0 seconds; T_hold 50.0 seconds; target 0.0; epsilon 0.05; p 0.95",
      "eventually[0, {t_reach}](always[0, {T_hold}](abs(output - {target}) < {epsilon}))", "output 0.01", "A"),
    T("controls/recurrence", "Recurrence", 2, "output",
      "T 60.0 seconds; t_visit 10.0 seconds; target 0.0; epsilon 0.5; p 0.90",
      "always[0, {T}](eventually[0, {t_visit}](abs(output - {target}) < {epsilon}))", "output 0.1", "I",
      fit="output gmm"),
    T("controls/rise_time", "Rise Time", 2, "output",
      "t_r 2.0 seconds; rise_fraction 0.9, range [0.0, 1.0]; reference 1.0; p 0.95",
      "eventually[0, {t_r}](output > {rise_fraction} * {reference})", "output 0.01", "A",
      variants=[("overdamped", None), ("underdamped", {"rise_fraction": "1.0"})]),
    T("controls/settling_time", "Settling Time", 2, "output, reference",
      "t_s 5.0 seconds; T_hold 25.0 seconds; epsilon 0.02; p 0.95",
      "eventually[0, {t_s}](always[0, {T_hold}](abs(output - reference) < {epsilon}))", "output 0.01", "A",
      variants=[("two_percent", None), ("five_percent", {"epsilon": "0.05"}), ("one_percent", {"epsilon": "0.01"})]),
    T("controls/steady_state_error", "Steady-State Error", 2, "output, reference",
      "T_transient 10.0 seconds; T_obs 50.0 seconds; epsilon 0.01; p 0.95",
      "eventually[0, {T_transient}](always[0, {T_obs}](abs(output - reference) < {epsilon}))", "output 0.005", "A",
      variants=[("step_input", None), ("ramp_input", {"epsilon": "0.05"})]),
    T("controls/tracking_error", "Tracking Error", 2, "output, reference",
      "T 30.0 seconds; epsilon 0.1; p 0.95",
      "always[0, {T}](abs(output - reference) < {epsilon})", "output 0.02, reference 0.01", "A",
      fit="output gmm"),
    # financial
    T("financial/circuit_breaker_response", "Circuit Breaker Response", 1,
      "index_decline (fraction), trading_halted (boolean)",
      "T 60.0 seconds; halt_threshold 0.07, range [0.0, 1.0]; halt_window 1.0 seconds; p 0.99",
      "always[0, {T}]((index_decline >= {halt_threshold}) implies eventually[0, {halt_window}](trading_halted > 0.5))",
      "index_decline 0.001", "B",
      variants=[("level_2", {"halt_threshold": "0.13"}), ("level_3", {"halt_threshold": "0.20"})]),
    T("financial/drawdown_duration_limit", "Drawdown Duration Limit", 1, "drawdown (fraction of peak)",
      "T 180.0 trading days; recovery_time 60.0 trading days; p 0.95",
      "always[0, {T}]((drawdown > 0.0) implies eventually[0, {recovery_time}](drawdown <= 0.0))",
      "drawdown 0.01", "C"),
    T("financial/max_drawdown_limit", "Maximum Drawdown Limit", 1, "drawdown (fraction of peak)",
      "T 120.0 trading days; dd_max 0.20, range [0.0, 1.0]; p 0.95",
      "always[0, {T}](drawdown < {dd_max})", "drawdown 0.01", "C"),
    T("financial/volatility_bound", "Volatility Bound", 1, "realized_volatility (annualized fraction)",
      "T 120.0 trading days; vol_max 0.20, range [0.0, 5.0]; p 0.90",
      "always[0, {T}](realized_volatility < {vol_max})", "realized_volatility 0.01", "E"),
    # industrial
    T("industrial/flow_rate_band", "Flow Rate Band", 2, "flow",
      "T 60.0 seconds; flow_min 0.5; flow_max 5.0; p 0.95",
      "always[0, {T}](flow > {flow_min} and flow < {flow_max})", "flow 0.02", "A"),
    T("industrial/pressure_relief_response", "Pressure Relief Response", 2, "pressure (bar), relief_open",
      "T 60.0 seconds; p_trip 20.0 bar; t_react 10.0 seconds; p 0.99",
      "always[0, {T}]((pressure > {p_trip}) implies eventually[0, {t_react}](relief_open > 0.5))",
      "pressure 0.1", "B"),
    T("industrial/tank_level_band", "Tank Level Band", 2, "level",
      "T 60.0 seconds; level_min 0.2; level_max 0.9; p 0.95",
      "always[0, {T}](level > {level_min} and level < {level_max})", "level 0.01", "A"),
    T("industrial/temperature_limit", "Temperature Limit", 2, "temperature (C)",
      "T 60.0 seconds; t_max 40.0 C; p 0.99",
      "always[0, {T}](temperature < {t_max})", "temperature 0.1", "B"),
    # medical
    T("medical/euglycemia_band", "Euglycemia Band", 1, "glucose (mg/dL)",
      "T 60.0 minutes; glucose_low 70.0 mg/dL; glucose_high 180.0 mg/dL; p 0.90",
      "always[0, {T}](glucose >= {glucose_low} and glucose <= {glucose_high})", "glucose 3.0", "F"),
    T("medical/hypoglycemia_recovery", "Hypoglycemia Recovery", 2, "glucose (mg/dL)",
      "T 120.0 minutes; hypo 70.0 mg/dL; reaction_time 30.0 minutes; p 0.95",
      "always[0, {T}]((glucose < {hypo}) implies eventually[0, {reaction_time}](glucose >= {hypo}))",
      "glucose 3.0", "C"),
    T("medical/insulin_rate_limit", "Insulin Rate Limit", 2, "insulin_rate (U/h)",
      "T 60.0 minutes; max_rate 25.0 U/h; p 0.99",
      "always[0, {T}](insulin_rate <= {max_rate})", "insulin_rate 0.05", "D"),
    T("medical/no_severe_hypoglycemia", "No Severe Hypoglycemia", 1, "glucose (mg/dL)",
      "T 60.0 minutes; severe_hypo 54.0 mg/dL; p 0.99",
      "always[0, {T}](glucose >= {severe_hypo})", "glucose 3.0", "D"),
    T("medical/sustained_euglycemia", "Sustained Euglycemia", 1, "glucose (mg/dL)",
      "glucose_low 70.0 mg/dL; glucose_high 180.0 mg/dL; settling_time 60.0 minutes; hold_window 120.0 minutes; p 0.90",
      "eventually[0, {settling_time}](always[0, {hold_window}](glucose >= {glucose_low} and glucose <= {glucose_high}))",
      "glucose 3.0", "F"),
    # networking
    T("networking/availability", "Availability", 2, "link_up",
      "T 60.0 seconds; p 0.99",
      "always[0, {T}](link_up > 0.5)", "link_up 0.01", "B"),
    T("networking/jitter_bound", "Jitter Bound", 2, "delay_variation (seconds)",
      "T 60.0 seconds; max_jitter 0.05 seconds; p 0.95",
      "always[0, {T}](delay_variation < {max_jitter})", "delay_variation 0.001", "A"),
    T("networking/latency_bound", "Latency Bound", 2, "one_way_delay (seconds)",
      "T 60.0 seconds; max_delay 0.1 seconds; p 0.95",
      "always[0, {T}](one_way_delay < {max_delay})", "one_way_delay 0.002", "A"),
    T("networking/loss_bound", "Loss Bound", 2, "loss_rate",
      "T 60.0 seconds; max_loss 0.001; p 0.95",
      "always[0, {T}](loss_rate < {max_loss})", "loss_rate 0.001", "A"),
    # power
    T("power/frequency_band", "Frequency Band", 2, "frequency (Hz)",
      "T 60.0 seconds; f_min 58.8 Hz; f_max 61.2 Hz; p 0.99",
      "always[0, {T}](frequency > {f_min} and frequency < {f_max})", "frequency 0.01", "B",
      variants=[("normal_band", {"f_min": "59.5", "f_max": "60.5"})]),
    T("power/frequency_recovery", "Frequency Recovery", 2, "frequency (Hz)",
      "t_settle 5.0 seconds; T_hold 30.0 seconds; f_nominal 60.0 Hz; tolerance 0.1 Hz; p 0.95",
      "eventually[0, {t_settle}](always[0, {T_hold}](abs(frequency - {f_nominal}) < {tolerance}))",
      "frequency 0.01", "A"),
    T("power/low_voltage_ride_through", "Low-Voltage Ride-Through", 2, "voltage (per-unit)",
      "T 10.0 seconds; v_floor 0.5 per-unit; p 0.99",
      "always[0, {T}](voltage > {v_floor})", "voltage 0.005", "B",
      variants=[("category_II", {"v_floor": "0.30"})]),
    T("power/voltage_band", "Voltage Band", 2, "voltage (per-unit)",
      "T 60.0 seconds; v_min 0.88 per-unit; v_max 1.10 per-unit; p 0.99",
      "always[0, {T}](voltage > {v_min} and voltage < {v_max})", "voltage 0.005", "B",
      variants=[("normal_band", {"v_min": "0.95", "v_max": "1.05"})]),
    # robotics
    T("robotics/goal_reaching", "Goal Reaching", 2, "distance",
      "t_goal 10.0 seconds; tolerance 0.05; p 0.95",
      "eventually[0, {t_goal}](distance < {tolerance})", "distance 0.01", "A"),
    T("robotics/joint_limits", "Joint Limits", 2, "joint (radians)",
      "T 30.0 seconds; joint_min -3.14159 radians; joint_max 3.14159 radians; p 0.99",
      "always[0, {T}](joint > {joint_min} and joint < {joint_max})", "joint 0.005", "B"),
    T("robotics/obstacle_avoidance", "Obstacle Avoidance", 2, "clearance",
      "T 30.0 seconds; safe_distance 0.2; p 0.99",
      "always[0, {T}](clearance > {safe_distance})", "clearance 0.02", "B"),
    T("robotics/velocity_limit", "Velocity Limit", 2, "velocity",
      "T 30.0 seconds; v_max 1.0; p 0.95",
      "always[0, {T}](abs(velocity) < {v_max})", "velocity 0.02", "A"),
    T("robotics/workspace_containment", "Workspace Containment", 2, "x, y",
      "T 30.0 seconds; x_min -1.0; x_max 1.0; y_min -1.0; y_max 1.0; p 0.95",
      "always[0, {T}]((x > {x_min} and x < {x_max}) and (y > {y_min} and y < {y_max}))", "x 0.01, y 0.01", "A"),
    # uav
    T("uav/altitude_band", "Altitude Band", 3, "altitude (meters)",
      "T 30.0 seconds; floor 2.0 meters; ceiling 120.0 meters; p 0.99",
      "always[0, {T}](altitude > {floor} and altitude < {ceiling})", "altitude 0.2", "B"),
    T("uav/battery_reserve", "Battery Reserve", 1, "battery",
      "T 30.0 seconds; reserve 0.2; p 0.99",
      "always[0, {T}](battery > {reserve})", "battery 0.01", "B"),
    T("uav/geofence", "Geofence", 2, "x (meters), y (meters)",
      "T 30.0 seconds; x_min -500.0 meters; x_max 500.0 meters; y_min -500.0 meters; y_max 500.0 meters; p 0.99",
      "always[0, {T}]((x > {x_min} and x < {x_max}) and (y > {y_min} and y < {y_max}))", "x 0.5, y 0.5", "B"),
    T("uav/waypoint_arrival", "Waypoint Arrival", 2, "waypoint_distance (meters)",
      "deadline 20.0 seconds; tolerance 1.0 meters; p 0.95",
      "eventually[0, {deadline}](waypoint_distance < {tolerance})", "waypoint_distance 0.2", "A"),
]


BY_KEY = {e["key"]: e for e in CATALOGUE}
KEYS = [e["key"] for e in CATALOGUE]
DOMAINS = {"aerospace": 5, "automotive": 5, "controls": 14, "financial": 4, "industrial": 4,
           "medical": 5, "networking": 4, "power": 4, "robotics": 5, "uav": 4}
ONE_LINE_DESCRIPTIONS = {"industrial", "networking", "robotics", "uav",
                         "power/frequency_recovery", "power/low_voltage_ride_through"}
SECTIONS = ["[metadata]", "[variables]", "[parameters]", "[formulas]", "[noise]", "[noise_fit]",
            "[verification.smc]", "[verification.sprt]", "[verification.ams]"]
TEXT = r'"[^"\\]+"'


# ---- Reading the shorthand ----

def signals(e):
    out = []
    for item in e["signals"].split(", "):
        m = re.fullmatch(r"(\w+)(?: \((.+)\))?", item)
        out.append((m[1], m[2]))
    return out


def params(e):
    """(name, default text, unit, (lo, hi) texts or None) in file order."""
    out = []
    for item in e["params"].split("; "):
        m = re.fullmatch(r"(\w+) (-?\d+\.\d+)(?: ([^,]+))?(?:, range \[(-?\d+\.\d+), (-?\d+\.\d+)\])?", item)
        assert m, item
        out.append((m[1], m[2], m[3], (m[4], m[5]) if m[4] else None))
    return out


def noise(e):
    """signal -> (model, first, second, interaction), the numbers as written."""
    out = {}
    for item in re.split(r", (?=[a-z_]+ )", e["noise"]):
        if m := re.fullmatch(r"(\w+) (\d+\.\d+)", item):
            out[m[1]] = ("Gaussian", "0.0", m[2], "additive")
        elif m := re.fullmatch(r"(\w+) Uniform\((-?\d+\.\d+), (-?\d+\.\d+)\)", item):
            out[m[1]] = ("Uniform", m[2], m[3], "additive")
        else:
            m = re.fullmatch(r"(\w+) Gaussian\((\d+\.\d+), (\d+\.\d+), multiplicative\)", item)
            out[m[1]] = ("Gaussian", m[2], m[3], "multiplicative")
    return out


def fits(e):
    """signal -> (algorithm, with k and max_iters, interaction)."""
    plain = ("fit_gaussian", False, "additive")
    spec = e["fit"]
    if spec is None:
        return {s: plain for s in noise(e)}
    if spec.startswith("only "):
        return {spec[5:]: plain}
    out = {s: plain for s in noise(e)}
    for item in spec.split(", "):
        s, algo, *rest = item.split(" ")
        out[s] = ("fit_" + algo, algo == "gmm", rest[0] if rest else "additive")
    return out


def value_text(v):
    """A parameter value as the builder writes it into formula text."""
    if v == math.floor(v) and abs(v) < 1e15:
        return f"{v:.1f}"
    t = f"{v:.10f}".rstrip("0")
    return t + "0" if t.endswith(".") else t


def effective(e, variant=None):
    values = {name: float(d) for name, d, _, _ in params(e)}
    det = e["det"]
    over = dict(e["variants"])[variant] if variant else None
    if isinstance(over, dict):
        values.update({k: float(v) for k, v in over.items()})
    elif isinstance(over, str):
        det = over
    return values, det


def expected_texts(e, variant=None):
    values, det = effective(e, variant)
    prob = "P >= {p}(" + det + ")"
    for name, v in values.items():
        det = det.replace("{" + name + "}", value_text(v))
        prob = prob.replace("{" + name + "}", value_text(v))
    return det, prob


def registry_of(e):
    reg = kv.LiftingRegistry()
    for s, (model, a, b, interaction) in noise(e).items():
        m = kv.NoiseModel.gaussian(float(a), float(b)) if model == "Gaussian" else kv.NoiseModel.uniform(float(a), float(b))
        reg.register(s, m, kv.NoiseInteraction.Additive if interaction == "additive" else kv.NoiseInteraction.Multiplicative)
    return reg


def synthetic_trace(e, n=301):
    t = np.arange(float(n))
    return kv.Trace(t, {s: 0.5 + 0.3 * np.sin(0.05 * t + k) for k, (s, _) in enumerate(signals(e))})


def variant_cases():
    return [(e["key"], v) for e in CATALOGUE for v in [None] + [name for name, _ in e["variants"]]]


# ---- The catalogue itself ----

def test_catalogue_totals():
    # Counts the catalogue states about itself, so a slip in the table above shows here.
    assert len(CATALOGUE) == 54 and len(set(KEYS)) == 54 and KEYS == sorted(KEYS)
    assert Counter(k.split("/")[0] for k in KEYS) == DOMAINS
    ps = [params(e) for e in CATALOGUE]
    assert sum(map(len, ps)) == 197
    assert sum(any(n == "T" for n, *_ in p) for p in ps) == 45
    assert all(p[-1][0] == "p" and p[-1][1] in ("0.90", "0.95", "0.99") and p[-1][2:] == (None, None) for p in ps)
    assert Counter(e["refs"] for e in CATALOGUE) == {1: 15, 2: 38, 3: 1}
    assert sum(k.split("/")[0] not in ONE_LINE_DESCRIPTIONS and k not in ONE_LINE_DESCRIPTIONS for k in KEYS) == 35
    assert Counter(e["ver"] for e in CATALOGUE) == {"A": 23, "B": 16, "C": 4, "D": 4, "E": 2, "F": 2,
                                                     "G": 1, "H": 1, "I": 1}
    assert sum(bool(e["variants"]) for e in CATALOGUE) == 10 and sum(len(e["variants"]) for e in CATALOGUE) == 17
    for e in CATALOGUE:
        p1, p0 = VERIFICATION_SETS[e["ver"]][3], VERIFICATION_SETS[e["ver"]][2]
        assert params(e)[-1][1] == p1 and p0 == {"0.99": "0.95", "0.95": "0.90", "0.90": "0.85"}[p1]


def test_library_holds_exactly_the_catalogue():
    files = sorted(p.relative_to(SPECS).as_posix() for p in SPECS.rglob("*") if p.is_file())
    assert files == sorted(["README.md", "references.bib"] + [k + ".toml" for k in KEYS])


# ---- Layout of the files ----

def blocks(key):
    raw = (SPECS / f"{key}.toml").read_bytes()
    assert raw.isascii()
    assert b"\r" not in raw.replace(b"\r\n", b"") and b"\n" not in raw.replace(b"\r\n", b"")
    assert not raw.endswith(b"\n") and not raw.endswith(b" ")
    text = raw.decode()
    assert "\r\n\r\n\r\n" not in text and not text.startswith("\r\n")
    out = []
    for block in text.split("\r\n\r\n"):
        head, *body = block.split("\r\n")
        assert all(line and not line.startswith("[") and line == line.rstrip() for line in body), block
        out.append((head, body))
    return out


def description(lines, one_line):
    """Checks a description at the start of `lines`; returns how many lines it takes."""
    if one_line:
        assert re.fullmatch(r"description = " + TEXT, lines[0]), lines[0]
        return 1
    assert lines[0] == 'description = """'
    n = 1
    while not lines[n].endswith('"""'):
        assert re.fullmatch(r'[^"\\ ][^"\\]* \\', lines[n]), lines[n]
        n += 1
    assert n >= 2 and re.fullmatch(r'[^"\\ ][^"\\]*"""', lines[n]), lines[n]
    return n + 1


@pytest.mark.parametrize("key", KEYS)
def test_template_layout(key):
    e = BY_KEY[key]
    domain = key.split("/")[0]
    got = blocks(key)
    assert [h for h, _ in got] == SECTIONS + [f"[variants.{v}]" for v, _ in e["variants"]]
    body = dict(got)

    meta = body["[metadata]"]
    assert meta[:2] == [f'name = "{e["display"]}"', f'domain = "{domain}"']
    n = 2 + description(meta[2:], domain in ONE_LINE_DESCRIPTIONS or key in ONE_LINE_DESCRIPTIONS)
    assert meta[n] == "references = [" and meta[-1] == "]" and len(meta) == n + e["refs"] + 2
    assert all(re.fullmatch("    " + TEXT + ",", line) for line in meta[n + 1:-1])

    variables = [re.fullmatch(r'(\w+) = \{ (?:unit = "([^"\\]+)", )?description = ' + TEXT + r" \}", line)
                 for line in body["[variables]"]]
    assert all(variables) and [(m[1], m[2]) for m in variables] == signals(e)

    pattern = (r'(\w+) = \{ type = "float", default = (-?\d+\.\d+)(?:, unit = "([^"\\]+)")?'
               r"(?:, range = \[(-?\d+\.\d+), (-?\d+\.\d+)\])?, description = " + TEXT + r" \}")
    ps = [re.fullmatch(pattern, line) for line in body["[parameters]"]]
    assert all(ps), body["[parameters]"]
    got_params = [(m[1], m[2], m[3], (m[4], m[5]) if m[4] else None) for m in ps]
    want = [(n, d, u, r if n != "p" else ("0.0", "1.0")) for n, d, u, r in params(e)]
    assert got_params == want

    assert body["[formulas]"] == [f'deterministic = "{e["det"]}"', f'probabilistic = "P >= {{p}}({e["det"]})"']

    def noise_line(s, model, a, b, interaction):
        keys = ("mean", "std_dev") if model == "Gaussian" else ("low", "high")
        return (f'{s} = {{ model = "{model}", {keys[0]} = {a}, {keys[1]} = {b}, '
                f'interaction = "{interaction}" }}')

    assert body["[noise]"] == [noise_line(s, *v) for s, v in noise(e).items()]

    def fit_line(s, algorithm, counts, interaction):
        extra = ", k = 2, max_iters = 100" if counts else ""
        return f'{s} = {{ algorithm = "{algorithm}"{extra}, interaction = "{interaction}" }}'

    assert body["[noise_fit]"] == [fit_line(s, *v) for s, v in fits(e).items()]

    c, budget, p0, p1, alpha, beta, max_samples, particles, steps = VERIFICATION_SETS[e["ver"]]
    assert body["[verification.smc]"] == [f"confidence = {c}", f"sample_budget = {budget}"]
    assert body["[verification.sprt]"] == [f"p0 = {p0}", f"p1 = {p1}", f"alpha = {alpha}", f"beta = {beta}",
                                           f"max_samples = {max_samples}"]
    assert body["[verification.ams]"] == [f"num_particles = {particles}", f"max_steps = {steps}"]

    for name, over in e["variants"]:
        lines = body[f"[variants.{name}]"]
        n = description(lines, (key, name) != ("controls/steady_state_error", "ramp_input"))
        if over is None:
            want = []
        elif isinstance(over, str):
            want = [f'formulas.deterministic = "{over}"', f'formulas.probabilistic = "P >= {{p}}({over})"']
        else:
            want = [f"parameters.{k}.default = {v}" for k, v in over.items()]
        assert lines[n:] == want


def test_line_endings_are_kept_by_git():
    git = subprocess.run(["git", "-C", str(SPECS), "check-attr", "text", "--", "controls/overshoot.toml",
                          "README.md", "references.bib"], capture_output=True, text=True)
    if git.returncode != 0:
        pytest.skip("not a git checkout")
    assert git.stdout.splitlines() == [f"{p}: text: unset" for p in
                                       ("controls/overshoot.toml", "README.md", "references.bib")]


@pytest.mark.parametrize("name", ["README.md", "references.bib"])
def test_supporting_files_are_ascii_with_crlf(name):
    raw = (SPECS / name).read_bytes()
    assert raw.isascii() and b"\n" not in raw.replace(b"\r\n", b"") and b"\r" not in raw.replace(b"\r\n", b"")


def test_readme_matches_the_library():
    readme = (SPECS / "README.md").read_bytes().decode().split("\r\n")
    rows = [re.fullmatch(r"\| `(\w+)` \| (\d+) \| (.*) \|", line) for line in readme]
    rows = [m for m in rows if m]
    assert {m[1]: int(m[2]) for m in rows} == DOMAINS
    assert all(f"{m[1]}/{x.strip(' `')}" in BY_KEY for m in rows for x in m[3].split(", "))
    # The template shown as the example of the file format is the library's own.
    start = readme.index("    [metadata]")
    shown = []
    for line in readme[start:]:
        if line and not line.startswith("    "):
            break
        shown.append(line[4:])
    text = "\r\n".join(shown).strip("\r\n")
    assert text == (SPECS / "automotive/speed_limit.toml").read_bytes().decode()


def test_bibliography_entries_carry_titles_the_templates_cite():
    bib = (SPECS / "references.bib").read_bytes().decode()
    assert bib.startswith("% ")
    entries = re.findall(r"@(\w+)\{(\w+),\r\n((?:  \w+ = \{[^{}]+\},?\r\n)+)\}", bib)
    assert len(entries) == 8 and len({key for _, key, _ in entries}) == 8
    assert bib.count("@") == 8
    cited = [r for k in KEYS for r in tomllib.loads((SPECS / f"{k}.toml").read_text())["metadata"]["references"]]
    for kind, _, body in entries:
        fields = dict(re.findall(r"  (\w+) = \{([^{}]+)\}", body))
        assert set(fields) == ({"title", "organization"} if kind == "manual" else {"title"})
        assert any(r.startswith(fields["title"]) for r in cited), fields["title"]


# ---- Reading the files ----

@pytest.fixture(scope="module")
def probe(template_probe):
    def run(raw, ext, name):
        out = subprocess.run([str(template_probe), ext, name], input=raw, capture_output=True, check=True).stdout.decode()
        return ("error", out[len("error: "):]) if out.startswith("error: ") else ("ok", json.loads(out))

    return run


@pytest.mark.parametrize("key", KEYS)
def test_template_reads_alike_in_our_reader_and_python(probe, key):
    raw = (SPECS / f"{key}.toml").read_bytes()
    kind, got = probe(raw, "toml", f"{key}.toml")
    assert kind == "ok", got
    assert got == tomllib.loads(raw.decode())
    assert got["metadata"]["domain"] == key.split("/")[0]


@pytest.mark.parametrize("name", ["README.md", "references.bib"])
def test_supporting_files_are_not_templates(probe, name):
    raw = (SPECS / name).read_bytes()
    for ext, word in (("toml", "TOML"), ("json", "JSON"), ("yaml", "YAML")):
        kind, message = probe(raw, ext, name)
        assert kind == "error" and message.startswith(
            f"invalid specification configuration: failed to parse {word} from '{name}': ")
    assert probe(raw, name.rsplit(".", 1)[1], name) == ("error", FALLBACK.format(name))


FALLBACK = ("invalid specification configuration: could not parse '{}' as TOML, JSON, or YAML; "
            "use a recognized file extension (.toml, .yaml, .json) for a clearer error")


# ---- Formulas ----

@pytest.mark.parametrize("key,variant", variant_cases())
def test_formulas_parse_and_evaluate(key, variant):
    e = BY_KEY[key]
    det, prob = expected_texts(e, variant)
    trace = synthetic_trace(e)
    rho = kv.Formula.parse(det).robustness(trace)
    assert not math.isnan(rho)
    result = kv.Formula.parse(prob).check(trace, registry_of(e), kv.SmcConfig(samples=8))
    assert 0.0 <= result.probability <= 1.0


# ---- The builder over the library ----

def lifted(registry, trace, seed):
    out = registry.lift(trace, seed)
    return {name: out.get(name) for name in out.variables}


def test_available_lists_the_catalogue():
    assert kv.SpecBuilder.available() == KEYS


@pytest.mark.parametrize("key", KEYS)
def test_builder_conforms_to_the_catalogue(key):
    e = BY_KEY[key]
    b = kv.SpecBuilder(key)
    assert b.available_variants == sorted(v for v, _ in e["variants"])
    for variant in [None] + [v for v, _ in e["variants"]]:
        s = b.with_variant(variant) if variant else b
        assert s.parameters() == effective(e, variant)[0]
        det, prob = expected_texts(e, variant)
        assert (s.build_deterministic(), s.build_probabilistic()) == (det, prob)
        assert str(s.build_formula()) == str(kv.Formula.parse(det))
        assert str(s.build_probabilistic_formula()) == str(kv.Formula.parse(prob))
    c, budget, p0, p1, alpha, beta, max_samples, particles, steps = VERIFICATION_SETS[e["ver"]]
    assert b.smc_settings() == (float(c), int(budget))
    assert b.sprt_settings() == (float(p0), float(p1), float(alpha), float(beta), int(max_samples))
    assert b.ams_settings() == (int(particles), int(steps))
    registry = b.build_lifting_registry()
    assert registry.variables == sorted(noise(e))
    # The same models and interactions draw the same noisy copies.
    trace = synthetic_trace(e, 40)
    for seed in (3, 4):
        got, want = lifted(registry, trace, seed), lifted(registry_of(e), trace, seed)
        assert got.keys() == want.keys() and all(np.array_equal(got[k], want[k]) for k in got)


@pytest.mark.parametrize("key", KEYS)
def test_compiled_copy_is_the_file(key):
    built, read = kv.SpecBuilder(key), kv.SpecBuilder.from_file(str(SPECS / f"{key}.toml"))
    for a, b in [(built, read)] + [(built.with_variant(v), read.with_variant(v)) for v, _ in BY_KEY[key]["variants"]]:
        assert a.parameters() == b.parameters() and a.available_variants == b.available_variants
        assert (a.build_deterministic(), a.build_probabilistic()) == (b.build_deterministic(), b.build_probabilistic())
        assert (a.smc_settings(), a.sprt_settings(), a.ams_settings()) == (b.smc_settings(), b.sprt_settings(),
                                                                           b.ams_settings())


def test_catalogue_texts_with_defaults_variants_and_values():
    overshoot = kv.SpecBuilder("controls/overshoot")
    assert overshoot.build_deterministic() == "always[0, 30.0](output - reference < 0.05 * 1.0)"
    assert overshoot.build_probabilistic() == "P >= 0.95(always[0, 30.0](output - reference < 0.05 * 1.0))"
    assert (overshoot.with_variant("bidirectional").build_deterministic()
            == "always[0, 30.0](abs(output - reference) < 0.05 * 1.0)")
    up = overshoot.with_variant("step_up")
    assert (up.build_deterministic(), up.build_probabilistic()) == (overshoot.build_deterministic(),
                                                                    overshoot.build_probabilistic())
    assert (kv.SpecBuilder("robotics/joint_limits").build_deterministic()
            == "always[0, 30.0](joint > -3.14159 and joint < 3.14159)")
    speed = kv.SpecBuilder("automotive/speed_limit").with_param("speed_limit", 27.8).with_param("T", 45)
    assert speed.build_deterministic() == "always[0, 45.0](speed <= 27.8)"
    assert (kv.SpecBuilder("controls/settling_time").with_variant("one_percent").build_deterministic()
            == "eventually[0, 5.0](always[0, 25.0](abs(output - reference) < 0.01))")
    assert (kv.SpecBuilder("aerospace/bank_angle_protection").with_variant("nominal").build_deterministic()
            == "always[0, 60.0](abs(bank_angle) < 33.0)")
    delay = kv.SpecBuilder("controls/delay_margin_proxy")
    moved = delay.with_param("delay", 0.5)
    assert moved.parameters()["delay"] == 0.5
    assert (moved.build_deterministic(), moved.build_probabilistic()) == (delay.build_deterministic(),
                                                                          delay.build_probabilistic())


def test_catalogue_variant_failures():
    with pytest.raises(kv.EvaluationError) as err:
        kv.SpecBuilder("uav/geofence").with_variant("step_up")
    assert str(err.value) == "invalid specification configuration: 'Geofence' defines no variants"
    with pytest.raises(kv.EvaluationError) as err:
        kv.SpecBuilder("controls/overshoot").with_variant("up")
    assert str(err.value) == ("invalid specification configuration: variant 'up' not found in 'Overshoot'; "
                              "available: [bidirectional, step_down, step_up]")


@pytest.mark.parametrize("name", ["README.md", "references.bib"])
def test_supporting_files_fail_as_specifications(name):
    with pytest.raises(kv.EvaluationError) as err:
        kv.SpecBuilder(name)
    assert str(err.value) == FALLBACK.format(name)
    path = str(SPECS / name)
    with pytest.raises(kv.EvaluationError) as err:
        kv.SpecBuilder.from_file(path)
    assert str(err.value) == FALLBACK.format(path)
