"""High-precision moments of noise models in mpmath, for the tests and for
bench/noise_moments.py."""


def truncated_normal_moments(mean, sd, lo, hi):
    """Mean and variance of the normal (mean, sd) truncated to [lo, hi], from
    the side of the smaller tail mass and with digits to spare for the
    cancellation, as floats."""
    import mpmath as mp

    with mp.workdps(120):
        a, b = (mp.mpf(lo) - mean) / sd, (mp.mpf(hi) - mean) / sd
        sign = 1
        if b <= 0:
            a, b, sign = -b, -a, -1
        # A bound 60 standard deviations beyond the other one (or the mean)
        # adds less than e^-1800 of the mass: taken as infinite.
        if b > max(a, 0) + 60:
            b = mp.inf
        if a < -60:
            a = mp.ninf
        if a >= 0:
            z = (mp.erfc(a / mp.sqrt(2)) - mp.erfc(b / mp.sqrt(2))) / 2
        else:
            z = mp.ncdf(b) - mp.ncdf(a)
        pdf = lambda x: mp.npdf(x) if mp.isfinite(x) else mp.mpf(0)
        term = lambda x: x * mp.npdf(x) if mp.isfinite(x) else mp.mpf(0)
        shift = (pdf(a) - pdf(b)) / z
        var = 1 + (term(a) - term(b)) / z - shift**2
        return float(mean + sd * sign * shift), float(sd * sd * var)


def truncated_normal_moments_narrow(mean, sd, lo, hi):
    """The same moments taken over x = lo + (hi - lo) u, u in [0, 1]: the
    density relative to its value at lo, so no difference of CDFs appears
    and bounds any distance apart keep their digits, as floats."""
    import mpmath as mp

    with mp.workdps(60):
        lo_, span = mp.mpf(lo), mp.mpf(hi) - mp.mpf(lo)
        a, w = (lo_ - mean) / sd, span / sd
        density = lambda u: mp.exp(-(a * w * u + (w * u) ** 2 / 2))
        mass = mp.quad(density, [0, 1])
        m = mp.quad(lambda u: u * density(u), [0, 1]) / mass
        v = mp.quad(lambda u: (u - m) ** 2 * density(u), [0, 1]) / mass
        return float(lo_ + span * m), float(span * span * v)


def beta_moments(a, b):
    """Mean and variance of the beta distribution with shapes a and b, as floats."""
    import mpmath as mp

    with mp.workdps(50):
        a, b = mp.mpf(a), mp.mpf(b)
        return float(a / (a + b)), float(a * b / ((a + b) ** 2 * (a + b + 1)))
