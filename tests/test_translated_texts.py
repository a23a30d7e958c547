"""The source texts each module hands to the host's translation function `_`.

The host's catalogue is keyed by these texts, so they must reach `_` as exactly these code points
(a source file read in another code page by the compiler would hand over different ones).  Each
row triggers one translated message and compares what a recording `_` received with the text.
"""

import builtins

import numpy as np
import pytest

import vireo.core.action_driver as ad
import vireo.core.delta_watch as dw
import vireo.core.pattern_finder as pf
from vireo.utils import lingo

NOWHERE = (-50, 900)  # off the screen: no window lies there


def click_at_the_cursor_nowhere(env):
    env.desktop.cursor = NOWHERE
    env.driver.click()


def bad_mode(env):
    pf.PatternFinder._prepare_match_img(np.zeros((2, 2, 3), np.uint8), "hsv")


def missing_template(env):
    pf.PatternFinder().load_template(str(env.tmp_path / "缺少.png"))


def undecodable_template(env):
    path = env.tmp_path / "空.png"
    path.write_bytes(b"")
    pf.PatternFinder().load_template(str(path))


def release_lost(env):
    env.desktop.add_window("Notepad", rect=(0, 0, 400, 300))
    env.desktop.fail_on("PostMessageW", result=0)
    env.driver.drag(10, 10, 200, 150)


def no_bar_templates(env):
    dw.BarDeltaWatch([])


def missing_bar_template(env):
    dw.BarDeltaWatch([dw.BarTemplateConfig("hp", "缺少.png")], task_dir=str(env.tmp_path))


# (the text exactly as the host's catalogue holds it, what triggers it, the error raised or None
# when the message is logged), by module: pattern_finder, action_driver, delta_watch.
TEXTS = [
    pytest.param("不支持的匹配模式: {mode}，仅支持 grayscale、perceptual、color",
                 bad_mode, ValueError, id="unsupported-match-mode"),
    pytest.param("模板图片不存在: {path}",
                 missing_template, FileNotFoundError, id="template-missing"),
    pytest.param("无法加载图片: {path}",
                 undecodable_template, ValueError, id="template-undecodable"),
    pytest.param("后台模式：坐标 ({x}, {y}) 处未找到目标窗口，跳过点击",
                 lambda env: env.driver.click(*NOWHERE), None, id="click-no-window-at-point"),
    pytest.param("执行点击操作时未找到目标窗口，跳过本次操作",
                 click_at_the_cursor_nowhere, None, id="click-no-window-at-cursor"),
    pytest.param("执行滚轮操作时未找到目标窗口，跳过本次操作",
                 lambda env: env.driver.scroll(3, *NOWHERE), None, id="scroll-no-window"),
    pytest.param("拖拽起始点未找到窗口，跳过本次操作",
                 lambda env: env.driver.drag(*NOWHERE, 60, 900), None, id="drag-no-start-window"),
    pytest.param("发送鼠标抬起消息失败，目标界面可能停留在按下状态",
                 release_lost, None, id="drag-release-lost"),
    pytest.param("输入文本 '{text}' 前未执行过点击操作或目标窗口已关闭，跳过本次输入",
                 lambda env: env.driver.type_text("abc"), None, id="text-no-target"),
    pytest.param("按键 '{key}' 前未执行过点击操作或目标窗口已关闭，跳过本次操作",
                 lambda env: env.driver.press_key("a"), None, id="key-no-target"),
    pytest.param("按键 '{key}' 前未执行过点击操作或目标窗口已关闭，跳过本次操作",
                 lambda env: env.driver.key_down("a"), None, id="held-key-no-target"),
    pytest.param("快捷键 {combo} 被操作系统独占拦截，无法通过脚本触发",
                 lambda env: env.driver.hotkey("ctrl", "alt", "delete"), None,
                 id="combination-kept-by-the-system"),
    pytest.param("组合键 {combo} 前未执行过点击操作或目标窗口已关闭，跳过本次操作",
                 lambda env: env.driver.hotkey("ctrl", "c"), None, id="combination-no-target"),
    pytest.param("至少需要配置一个模版",
                 no_bar_templates, ValueError, id="no-bar-templates"),
    pytest.param("找不到模版图片: {path}",
                 missing_bar_template, FileNotFoundError, id="bar-template-missing"),
]


class Env:
    """What a row's trigger works on; the driver and its desktop are made when a row asks."""

    def __init__(self, request, tmp_path):
        self._request = request
        self.tmp_path = tmp_path

    @property
    def desktop(self):
        return self._request.getfixturevalue("desktop")

    @property
    def driver(self):
        if not hasattr(self, "_driver"):
            self._request.getfixturevalue("clock")  # pauses recorded, never waited
            self.desktop
            self._driver = ad.ActionDriver()
        return self._driver


@pytest.mark.parametrize("text, trigger, error", TEXTS)
def test_the_text_handed_to_the_translation_function(text, trigger, error, request, tmp_path,
                                                      monkeypatch):
    # pattern_finder and action_driver bound the host's `_` at import; delta_watch looks it up
    # among the builtins.
    assert pf._ is lingo._ and ad._ is lingo._
    monkeypatch.setattr(builtins, "_", lingo._, raising=False)
    env = Env(request, tmp_path)
    if error is None:
        trigger(env)
    else:
        with pytest.raises(error):
            trigger(env)
    assert lingo.calls == [text]
