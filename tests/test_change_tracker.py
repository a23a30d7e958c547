import numpy as np
import pytest

import vireo.core.delta_watch as dw


def region(x, y=0, w=50, h=50):
    return dw.ChangedRegion((x, y, w, h), x + w // 2, y + h // 2, w * h)


def run(tracker, schedule, updates, area=None):
    """Feeds `updates` frames; in frame i (from 1) the region `area` is present when i is in
    `schedule`. Returns {frame: regions popped after that frame} for the frames that popped."""
    area = area or (lambda i: region(100))
    popped = {}
    for i in range(1, updates + 1):
        tracker.update([area(i)] if i in schedule else [])
        out = tracker.pop_changes()
        if out:
            popped[i] = out
    return popped


# ---- overlap ---------------------------------------------------------------------------------

@pytest.mark.parametrize("a, b, expected", [
    ((0, 0, 100, 100), (50, 0, 100, 100), 1 / 3),
    ((0, 0, 100, 100), (60, 0, 100, 100), 0.25),
    ((0, 0, 100, 100), (0, 0, 100, 100), 1.0),
    ((0, 0, 100, 100), (100, 0, 100, 100), 0.0),       # touching edges
    ((0, 0, 100, 100), (300, 300, 10, 10), 0.0),
    ((0, 0, 0, 0), (0, 0, 0, 0), 0.0),                 # no union
    ((0, 0, 10, 10), (2, 2, 5, 5), 0.25),              # inside
    ((-10, -10, 20, 20), (0, 0, 20, 20), 100 / 700),
    ((0, 0, 6, 1), (3, 0, 7, 1), 0.3),
    ((0, 0, 100.5, 100), (50, 0, 100, 100), 5050 / 15000),
    ((np.int32(0), 0, 100, 100), (50, 0, np.int64(100), 100), 1 / 3),
    ((0, 0, 1 << 40, 1), (1 << 39, 0, 1 << 40, 1), 1 / 3),  # beyond small numbers
])
def test_iou(a, b, expected):
    value = dw.ChangeTracker()._iou(a, b)
    assert value == expected
    assert isinstance(value, float)


def test_iou_without_union_is_the_float_zero():
    value = dw.ChangeTracker()._iou((0, 0, -5, 5), (0, 0, 5, 5))  # union 0: a negative area
    assert value == 0.0 and type(value) is float


@pytest.mark.parametrize("a, b, error, text", [
    ([0, 0, 1, 1], (0, 0, 1, 1), TypeError, "'a'"),
    ((0, 0, 1), (0, 0, 1, 1), ValueError, r"^not enough values to unpack \(expected 4, got 3\)$"),
    ((0, 0, 1, 1), (0, 0, 1, 1, 1), ValueError, r"^too many values to unpack \(expected 4\)$"),
    ((0, 0, "1", 1), (0, 0, 1, 1), TypeError, ""),
])
def test_iou_refuses(a, b, error, text):
    with pytest.raises(error, match=text or None):
        dw.ChangeTracker()._iou(a, b)


# ---- matching --------------------------------------------------------------------------------

def tracker_with(*rects):
    tracker = dw.ChangeTracker()
    tracker._tracks = [dw._RegionTrack(region=dw.ChangedRegion(r, 0, 0, 0) if r else None) for r in rects]
    return tracker


@pytest.mark.parametrize("rects, probe, index", [
    ([(0, 0, 100, 100)], (50, 0, 100, 100), 0),                    # 1/3
    ([(0, 0, 100, 100)], (60, 0, 100, 100), None),                 # 0.25
    ([(0, 0, 6, 1)], (3, 0, 7, 1), None),                          # exactly 0.3: no match
    ([(0, 0, 100, 100), (0, 0, 100, 100)], (10, 0, 100, 100), 0),  # equal overlaps: the earlier
    ([(0, 0, 100, 100), (10, 0, 100, 100)], (10, 0, 100, 100), 1),  # the larger overlap
    ([None, (0, 0, 100, 100)], (0, 0, 100, 100), 1),               # tracks without a region are skipped
    ([], (0, 0, 100, 100), None),
])
def test_match_track(rects, probe, index):
    tracker = tracker_with(*rects)
    found = tracker._match_track(dw.ChangedRegion(probe, 0, 0, 0))
    assert found is (None if index is None else tracker._tracks[index])


def test_match_track_needs_no_rect_without_tracks():
    assert dw.ChangeTracker()._match_track(object()) is None


def test_internal_calls_go_through_the_instance():
    calls = []

    class Tracker(dw.ChangeTracker):
        def _iou(self, a, b):
            calls.append(("iou", a, b))
            return super()._iou(a, b)

    tracker = Tracker()
    tracker.update([region(0)])
    tracker.update([region(10)])
    assert calls == [("iou", (0, 0, 50, 50), (10, 0, 50, 50))]
    # An override on the instance takes effect as well.
    tracker._match_track = lambda r: calls.append(("match", r.rect)) or None
    tracker.update([region(500)])
    assert calls[-1] == ("match", (500, 0, 50, 50))
    assert len(tracker._tracks) == 2


def test_new_tracks_are_made_by_the_module_record_type(monkeypatch):
    made = []

    class Track(dw._RegionTrack):
        def __init__(self, *args, **kwargs):
            made.append(kwargs)
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(dw, "_RegionTrack", Track)
    tracker = dw.ChangeTracker()
    r = region(0)
    tracker.update([r])
    assert made == [{"region": r, "frame_count": 1, "change_count": 1}]
    assert type(tracker._tracks[0]) is Track


# ---- updates and reports -----------------------------------------------------------------------

def test_a_change_seen_twice_is_reported_once_after_the_window_and_dropped_later():
    tracker = dw.ChangeTracker()
    first, second = region(100), region(105)
    tracker.update([first])
    tracker.update([second])
    track = tracker._tracks[0]
    assert (track.region, track.frame_count, track.change_count, track.stable_count) == (second, 2, 2, 0)
    for i in range(3, 31):
        tracker.update([])
        assert tracker.pop_changes() == ([second] if i == 10 else [])
        assert tracker._tracks == [track]
    assert (track.frame_count, track.stable_count, track.reported, track.is_cyclic) == (30, 28, True, False)
    tracker.update([])  # update 31: older than three windows and still
    assert tracker._tracks == []


def test_the_first_pop_sees_tracks_older_than_the_window_only():
    tracker = dw.ChangeTracker()
    popped = run(tracker, {1, 2}, 9)
    assert popped == {}
    tracker.update([])
    assert tracker.pop_changes() == [region(100)]


def test_cyclic_change_is_held_back_until_still():
    tracker = dw.ChangeTracker()
    flags = []
    popped = {}
    for i in range(1, 32):
        tracker.update([region(100)] if i <= 20 else [])
        flags.append((i, tracker._tracks[0].is_cyclic if tracker._tracks else None))
        out = tracker.pop_changes()
        if out:
            popped[i] = (out, tracker._tracks[0].stable_count)
    # Cyclic from update 10 until 20 changes in 29 frames fall to 0.7 or below.
    assert [i for i, f in flags if f] == list(range(10, 29))
    assert popped == {25: ([region(100)], 5)}
    assert flags[-1] == (31, None)  # removed in update 31


def test_alternate_changes_are_not_cyclic():
    tracker = dw.ChangeTracker()
    popped = run(tracker, {1, 3, 5, 7, 9}, 12)
    assert popped == {10: [region(100)]}
    track = tracker._tracks[0]
    assert (track.change_count, track.frame_count, track.is_cyclic) == (5, 12, False)


def test_cyclic_flag_is_cleared_when_the_ratio_falls():
    tracker = dw.ChangeTracker(track_frames=10, cyclic_ratio=0.7)
    run(tracker, set(range(1, 11)), 10)  # 10/10
    track = tracker._tracks[0]
    assert track.is_cyclic and not track.reported
    for i in range(11, 15):   # 10/11 .. 10/14 = 0.714...
        tracker.update([])
        assert track.is_cyclic
        assert tracker.pop_changes() == []
    tracker.update([])         # 10/15: not above 0.7 any more
    assert not track.is_cyclic and track.stable_count == 5
    assert tracker.pop_changes() == [region(100)]


def test_cyclic_ratio_boundary_is_strict():
    tracker = dw.ChangeTracker(track_frames=10, cyclic_ratio=0.7)
    run(tracker, {1, 2, 3, 4, 5, 6, 7}, 10)  # 7/10 exactly
    assert tracker._tracks[0].is_cyclic is False


def test_a_young_track_keeps_its_flag():
    tracker = dw.ChangeTracker()
    tracker.update([region(0)])
    tracker._tracks[0].is_cyclic = True
    tracker.update([])
    assert tracker._tracks[0].is_cyclic is True  # frame_count 2 < 10: untouched


def test_a_one_frame_change_stays_for_the_trackers_life():
    tracker = dw.ChangeTracker()
    popped = run(tracker, {1}, 100)
    assert popped == {}
    (track,) = tracker._tracks
    assert (track.frame_count, track.change_count, track.stable_count, track.reported) == (100, 1, 99, False)
    # The same area changing again is old enough to be reported at once.
    again = region(102)
    tracker.update([again])
    assert tracker.pop_changes() == [again]
    assert tracker._tracks == [track] and track.reported


def test_a_one_frame_track_takes_a_later_change_of_its_area():
    # The old one-frame track, not a new one, receives the new change; its old frames count in
    # its ratio, so a spinner that starts on the spot of an old blip is reported as lasting.
    tracker = dw.ChangeTracker()
    run(tracker, {1}, 50)
    run(tracker, set(range(1, 11)), 10)
    (track,) = tracker._tracks
    assert (track.frame_count, track.change_count, track.is_cyclic, track.reported) == (60, 11, False, True)


def test_two_regions_of_one_update_on_one_track():
    tracker = dw.ChangeTracker()
    tracker.update([region(0)])
    near, nearer = region(10), region(12)
    tracker.update([near, nearer, region(400)])
    first, other = tracker._tracks
    assert (first.region, first.frame_count, first.change_count) == (nearer, 3, 3)
    assert (other.region, other.frame_count, other.change_count) == (region(400), 1, 1)


def test_tracks_created_in_an_update_take_part_in_its_matching():
    tracker = dw.ChangeTracker()
    tracker.update([region(0), region(5)])
    (track,) = tracker._tracks
    assert (track.region, track.frame_count, track.change_count) == (region(5), 2, 2)


def test_an_empty_update_ages_every_track():
    tracker = dw.ChangeTracker()
    tracker.update([region(0), region(300)])
    tracker.update([])
    assert [(t.frame_count, t.change_count, t.stable_count) for t in tracker._tracks] == [(2, 1, 1), (2, 1, 1)]


def test_removal_keeps_the_order_of_the_rest_and_the_list():
    tracker = dw.ChangeTracker(track_frames=2, cyclic_ratio=1.0)
    tracks = tracker._tracks
    tracker.update([region(0), region(300), region(600)])
    tracker.update([region(0), region(600)])
    assert [r.rect[0] for r in tracker.pop_changes()] == [0, 600]
    for _ in range(4):
        tracker.update([region(300)])
    assert [t.region.rect[0] for t in tracks] == [0, 300, 600]  # frame_count 6: not yet
    tracker.update([region(300)])
    assert tracker._tracks is tracks
    assert [t.region.rect[0] for t in tracks] == [300]
    assert len(tracks) == 1


def test_a_reported_cyclic_track_needs_a_long_stillness_to_go():
    tracker = dw.ChangeTracker()
    run(tracker, set(range(1, 21)), 25)
    track = tracker._tracks[0]
    assert track.reported and track.is_cyclic  # reported after 5 still frames while still cyclic
    track.frame_count, track.change_count = 100, 99  # keep it cyclic
    for _ in range(15):
        tracker.update([])
    assert track.stable_count == 20 and track.is_cyclic and tracker._tracks == [track]
    tracker.update([])  # 21 > 2 * 10 still frames
    assert tracker._tracks == []


def test_no_pop_no_report_no_removal():
    tracker = dw.ChangeTracker()
    for i in range(1, 60):
        tracker.update([region(0)] if i < 3 else [])
    assert len(tracker._tracks) == 1 and not tracker._tracks[0].reported


def test_a_track_without_region_is_marked_reported_without_output():
    tracker = dw.ChangeTracker()
    tracker._tracks = [dw._RegionTrack(region=None, frame_count=10, change_count=2)]
    assert tracker.pop_changes() == []
    assert tracker._tracks[0].reported is True


# ---- failures -------------------------------------------------------------------------------------

def test_a_bad_region_interrupts_the_update_where_it_is():
    tracker = dw.ChangeTracker()
    tracker.update([region(0)])
    track = tracker._tracks[0]
    bad = dw.ChangedRegion([0, 0, 50, 50], 0, 0, 0)
    with pytest.raises(TypeError):
        tracker.update([region(2), bad])
    # The first region was applied; the aging step did not run.
    assert (track.region, track.frame_count, track.change_count) == (region(2), 2, 2)
    short = dw.ChangedRegion((0, 0, 50), 0, 0, 0)
    with pytest.raises(ValueError):
        tracker.update([short])
    assert track.frame_count == 2
