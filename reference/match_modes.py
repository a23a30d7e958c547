"""The match-mode images written directly with NumPy: the float64 colour formula."""

import numpy as np


def numpy_formula(img, color):
    b, g, r = (img[..., k] / 255.0 for k in range(3))
    lin = lambda c: np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)  # noqa: E731
    r, g, b = lin(r), lin(g), lin(b)
    l = 0.4122214708 * r + 0.5113395 * g + 0.07693208 * b  # noqa: E741
    m = 0.1077106 * r + 0.2119096 * g + 0.6802222 * b
    s = 0.02251808 * r + 0.310596 * g + 0.08830246 * b
    lc, mc, sc = np.cbrt(l), np.cbrt(m), np.cbrt(s)
    L = 0.210454255 * lc + 0.7936178 * mc - 0.004072047 * sc
    if not color:
        return np.clip(L * 255, 0, 255).astype(np.uint8)
    a = 1.577998 * lc - 0.329074 * mc - 0.248924 * sc
    bo = -0.025904 * lc + 0.676773 * mc - 0.702625 * sc
    return np.stack([np.clip(L * 255, 0, 255), np.clip((a + 0.5) * 255, 0, 255),
                     np.clip((bo + 0.5) * 255, 0, 255)], axis=-1).astype(np.uint8)
