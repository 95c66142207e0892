-- wrk script: every request posts one short message to the URL given on the command line.
-- The Origin header comes from the command line (-H), matching the Host that wrk sends.
wrk.method = "POST"
wrk.body = "弹幕测试"
