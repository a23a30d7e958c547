"""Straightforward versions of the modules' computations, written directly with cv2 and NumPy.

The tests hold the modules against them, and the benchmarks time the modules against them.
"""
