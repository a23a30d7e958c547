"""The match-mode images written directly with NumPy: the float64 colour formula."""

import numpy as np


def cube_roots(img):
    """The cube roots (lc, mc, sc) of the l, m, s planes of a BGR image."""
    b, g, r = (img[..., k] / 255.0 for k in range(3))
    lin = lambda c: np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)  # noqa: E731
    r, g, b = lin(r), lin(g), lin(b)
    l = 0.4122214708 * r + 0.5113395 * g + 0.07693208 * b  # noqa: E741
    m = 0.1077106 * r + 0.2119096 * g + 0.6802222 * b
    s = 0.02251808 * r + 0.310596 * g + 0.08830246 * b
    return np.cbrt(l), np.cbrt(m), np.cbrt(s)


def lightness(lc, mc, sc):
    return 0.210454255 * lc + 0.7936178 * mc - 0.004072047 * sc


def scaled_planes(img):
    """The three "color" planes before the clip and the conversion to 8 bits."""
    lc, mc, sc = cube_roots(img)
    a = 1.577998 * lc - 0.329074 * mc - 0.248924 * sc
    bo = -0.025904 * lc + 0.676773 * mc - 0.702625 * sc
    return lightness(lc, mc, sc) * 255, (a + 0.5) * 255, (bo + 0.5) * 255


def numpy_formula(img, color):
    """The "perceptual" (color false) or "color" image of a BGR image."""
    if not color:
        return np.clip(lightness(*cube_roots(img)) * 255, 0, 255).astype(np.uint8)
    return np.stack([np.clip(p, 0, 255) for p in scaled_planes(img)], axis=-1).astype(np.uint8)
